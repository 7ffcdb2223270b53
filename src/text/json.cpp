/*
 * Writes Json values as text and looks up or sets object members. toJsonText and toMapText share
 * one recursive writer, appendValue, whose flag decides separators and quoting; in the JSON form
 * texts and names go through appendJsonString. Surrogates held in their three-byte form are
 * recognised by one test, which appendJsonString uses to write an escape and toWellFormedUtf8 to
 * substitute a character. The functions keep no state between calls.
 */
#include "text/json.hpp"

#include <charconv>
#include <cmath>

#include "text/ascii.hpp"

namespace userserver::text {

const Json* findMember(const JsonObject& object, std::string_view name) {
    for (const auto& [key, value] : object)
        if (key == name) return &value;
    return nullptr;
}

// Scans from the front on each call, so filling an object of n members this way takes time in n
// squared; the scan is what keeps names unique.
void setMember(JsonObject& object, std::string name, Json value) {
    for (auto& [key, existing] : object) {
        if (key == name) {
            existing = std::move(value);
            return;
        }
    }
    object.emplace_back(std::move(name), std::move(value));
}

std::string_view kindName(Json::Kind kind) {
    switch (kind) {
        case Json::Kind::Null: return "null";
        case Json::Kind::Bool: return "bool";
        case Json::Kind::Integer: return "int";
        case Json::Kind::Real: return "double";
        case Json::Kind::String: return "String";
        case Json::Kind::Array: return "List";
        case Json::Kind::Object: return "Map";
    }
    return "unknown";
}

namespace {

// Bytes A0..BF after ED mark a surrogate; the mask 0xE0 keeps the top three bits, so ED 9F, the
// start of ordinary characters below U+D800, does not match. The bound ensures that callers may
// read and skip three bytes.
bool isSurrogateSequence(std::string_view s, std::size_t i) {
    return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xED &&
           (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0;
}

void appendReal(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-Infinity" : "Infinity";
        return;
    }
    char buf[64];
    // Without a precision to_chars writes the shortest digits that read back as the same double,
    // which fit in the buffer with room to spare, so ec is not looked at.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out += text;
    // Keeps a real apart from an integer when read back: 3.0 comes out of to_chars as 3 and gets
    // .0, while 1e+20 already shows its kind.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// `map` selects the map text of log lines (texts and names bare, ", "
// between items, ": " after names) over compact JSON.
void appendValue(std::string& out, const Json& v, bool map) {
    const char* separator = map ? ", " : ",";
    auto appendText = [&](const std::string& text) {
        if (map)
            out += text;
        else
            appendJsonString(out, text);
    };
    switch (v.kind()) {
        case Json::Kind::Null: out += "null"; break;
        case Json::Kind::Bool: out += v.asBool() ? "true" : "false"; break;
        case Json::Kind::Integer: out += std::to_string(v.asInteger()); break;
        case Json::Kind::Real: appendReal(out, v.asReal()); break;
        case Json::Kind::String: appendText(v.asString()); break;
        case Json::Kind::Array: {
            out += '[';
            bool first = true;
            for (const auto& item : v.asArray()) {
                if (!first) out += separator;
                first = false;
                appendValue(out, item, map);
            }
            out += ']';
            break;
        }
        case Json::Kind::Object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.asObject()) {
                if (!first) out += separator;
                first = false;
                appendText(key);
                out += map ? ": " : ":";
                appendValue(out, item, map);
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\b': out += "\\b"; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\f': out += "\\f"; continue;
            case '\r': out += "\\r"; continue;
            default: break;
        }
        if (c < 0x20) {
            out += "\\u00";
            appendHexByte(out, c);
        } else if (isSurrogateSequence(s, i)) {
            unsigned cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                          (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
            out += "\\u";
            appendHexByte(out, static_cast<unsigned char>(cp >> 8));
            appendHexByte(out, static_cast<unsigned char>(cp));
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

std::string toJsonText(const Json& value) {
    std::string out;
    appendValue(out, value, false);
    return out;
}

std::string toMapText(const Json& value) {
    std::string out;
    appendValue(out, value, true);
    return out;
}

std::string toWellFormedUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (isSurrogateSequence(s, i)) {
            // Three bytes replace three, so the length is unchanged and the reserved size
            // suffices.
            out += "\xEF\xBF\xBD";
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace userserver::text
