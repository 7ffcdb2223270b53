#pragma once
// Text renderings of D-Bus values, for error texts and diagnostics.

#include <string>
#include <string_view>
#include <vector>

#include "dbus/value.hpp"

namespace userserver::dbus {

// The plain form used in error texts: a string as its characters, numbers
// in decimal, booleans as true or false; containers as [..], (..), {k: v}.
std::string plainText(const Value& value);

// A typed notation for diagnostics: [s: "text", u: 7, as: ["a"], v: <i: 1>].
std::string debugText(const std::vector<Value>& values);

// The text form of an error reply: the name; with one value "name: value";
// with several "name: (v1, v2)".
std::string errorReplyText(std::string_view errorName, const std::vector<Value>& values);

}  // namespace userserver::dbus
