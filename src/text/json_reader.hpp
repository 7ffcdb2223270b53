#pragma once
// The strict JSON reader (RFC 8259) with the service's exact error messages.

#include <string_view>

#include "text/json.hpp"

namespace userserver::text {

// Maximum nesting of arrays and objects; deeper input is refused.
inline constexpr int maxJsonDepth = 1000;

// Parses exactly one JSON value, optionally surrounded by whitespace.
// Objects keep their member order; a number with a fraction or exponent is
// Real, other numbers are Integer when they fit in 64 bits.
// Throws core::FormatError with one of the reader's messages.
Json parseJson(std::string_view utf8);

}  // namespace userserver::text
