#pragma once
// The JSON value that the service reads and writes, with the compact writer
// and the map text of log lines.
//
// Texts are held as UTF-8. A lone UTF-16 surrogate (which a JSON text can
// carry as a \uD800 escape) is held in the generalised form (three bytes
// ED A0..BF xx, "WTF-8"), so the writer can give it back as \ud800 and
// toWellFormedUtf8() can replace it before the text leaves for a peer that
// needs strict UTF-8.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace userserver::text {

class Json;
using JsonArray = std::vector<Json>;
// Members in the order of the text (or of insertion); names are unique.
using JsonObject = std::vector<std::pair<std::string, Json>>;

class Json {
public:
    enum class Kind { Null, Bool, Integer, Real, String, Array, Object };

    Json() : value_(nullptr) {}
    Json(std::nullptr_t) : value_(nullptr) {}
    Json(bool b) : value_(b) {}
    Json(int i) : value_(static_cast<std::int64_t>(i)) {}
    Json(std::int64_t i) : value_(i) {}
    Json(std::uint32_t i) : value_(static_cast<std::int64_t>(i)) {}
    Json(double d) : value_(d) {}
    Json(std::string s) : value_(std::move(s)) {}
    Json(std::string_view s) : value_(std::string(s)) {}
    Json(const char* s) : value_(std::string(s)) {}
    Json(JsonArray a) : value_(std::move(a)) {}
    Json(JsonObject o) : value_(std::move(o)) {}

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    bool isNull() const { return kind() == Kind::Null; }
    bool isBool() const { return kind() == Kind::Bool; }
    bool isInteger() const { return kind() == Kind::Integer; }
    bool isReal() const { return kind() == Kind::Real; }
    bool isString() const { return kind() == Kind::String; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isObject() const { return kind() == Kind::Object; }

    bool asBool() const { return std::get<bool>(value_); }
    std::int64_t asInteger() const { return std::get<std::int64_t>(value_); }
    double asReal() const { return std::get<double>(value_); }
    const std::string& asString() const { return std::get<std::string>(value_); }
    const JsonArray& asArray() const { return std::get<JsonArray>(value_); }
    JsonArray& asArray() { return std::get<JsonArray>(value_); }
    const JsonObject& asObject() const { return std::get<JsonObject>(value_); }
    JsonObject& asObject() { return std::get<JsonObject>(value_); }

    bool operator==(const Json& other) const = default;

private:
    std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, JsonArray, JsonObject> value_;
};

// The member of that name, or nullptr.
const Json* findMember(const JsonObject& object, std::string_view name);

// Sets a member: replaces the value of an existing name in place (keeping
// its position), else appends.
void setMember(JsonObject& object, std::string name, Json value);

// A lower-case name of the value's kind for messages: null, bool, int,
// double, String, List, Map.
std::string_view kindName(Json::Kind kind);

// Compact JSON text: no whitespace, members in order, integers in decimal;
// only '"', '\\' and characters below U+0020 are escaped (\b \t \n \f \r,
// others as \u00xx), a lone surrogate as \udxxx; everything else as itself.
std::string toJsonText(const Json& value);
void appendJsonString(std::string& out, std::string_view utf8);

// Map text for log lines: {key: value, ...}, [1, 2], texts unquoted,
// null/true/false as words.
std::string toMapText(const Json& value);

// Replaces every lone-surrogate sequence by U+FFFD.
std::string toWellFormedUtf8(std::string_view wtf8);

}  // namespace userserver::text
