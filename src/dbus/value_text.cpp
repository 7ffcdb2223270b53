/*
 * Renders decoded values as text in two notations, a plain one for error texts and a typed one for
 * diagnostics. Both go through one recursive function that picks the form by the first code of a
 * value's signature and appends to a shared string, so nested containers need no temporary strings
 * of their own.
 */
#include "dbus/value_text.hpp"

#include <charconv>
#include <type_traits>

#include "text/ascii.hpp"

namespace userserver::dbus {

namespace {

void appendQuoted(std::string& out, std::string_view s) {
    out += '"';
    // Unsigned, because bytes from 0x80 up would be negative in a signed char and pass for control
    // characters; as it is, UTF-8 text goes through unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    text::appendHexByte(out, c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

std::string numberText(const Value::Data& data) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // bool has to be tested before the integral branch, which would also match it and
            // print 1 or 0.
            if constexpr (std::is_same_v<T, bool>) {
                return v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, double>) {
                // The shortest form that reads back as the same double takes at most 24
                // characters, so the buffer cannot run out.
                char buf[32];
                auto r = std::to_chars(buf, buf + sizeof buf, v);
                return std::string(buf, r.ptr);
            } else if constexpr (std::is_integral_v<T>) {
                // The plus promotes 8-bit and 16-bit values to int: a byte of 65 gives "65".
                return std::to_string(+v);
            } else {
                return {};
            }
        },
        data);
}

// `typed` selects the notation of debugText (quoted strings, typed
// variants) over the plain one.
void appendValue(std::string& out, const Value& v, bool typed) {
    // The signature must agree with the alternative in data, or std::get throws
    // std::bad_variant_access. A variant must hold one item and a dict entry two, since they are
    // indexed without a check.
    switch (v.signature[0]) {
        case 's':
        case 'o':
        case 'g':
            if (typed)
                appendQuoted(out, std::get<std::string>(v.data));
            else
                out += std::get<std::string>(v.data);
            return;
        case 'v':
            if (typed) {
                out += '<';
                out += v.items()[0].signature;
                out += ": ";
                appendValue(out, v.items()[0], true);
                out += '>';
            } else {
                appendValue(out, v.items()[0], false);
            }
            return;
        case 'a': {
            // The signature decides, not the items, so an empty "a{sv}" still gives {} and an
            // empty "as" gives [].
            bool dict = v.signature.size() > 1 && v.signature[1] == '{';
            out += dict ? '{' : '[';
            bool first = true;
            for (const auto& item : v.items()) {
                if (!first) out += ", ";
                first = false;
                appendValue(out, item, typed);
            }
            out += dict ? '}' : ']';
            return;
        }
        case '(': {
            out += '(';
            bool first = true;
            for (const auto& item : v.items()) {
                if (!first) out += ", ";
                first = false;
                appendValue(out, item, typed);
            }
            out += ')';
            return;
        }
        // An entry writes no braces of its own; the array around it has them, as in {k: v, k2:
        // v2}.
        case '{':
            appendValue(out, v.items()[0], typed);
            out += ": ";
            appendValue(out, v.items()[1], typed);
            return;
        default: out += numberText(v.data);
    }
}

}  // namespace

std::string plainText(const Value& value) {
    std::string out;
    appendValue(out, value, false);
    return out;
}

std::string debugText(const std::vector<Value>& values) {
    std::string out = "[";
    bool first = true;
    for (const auto& v : values) {
        if (!first) out += ", ";
        first = false;
        out += v.signature;
        out += ": ";
        appendValue(out, v, true);
    }
    out += ']';
    return out;
}

// Values take the plain form, so strings appear without quotes or escapes. The parentheses come
// only with two or more values, which keeps the usual reply with a single message readable.
std::string errorReplyText(std::string_view errorName, const std::vector<Value>& values) {
    std::string out(errorName);
    if (values.empty()) return out;
    out += ": ";
    if (values.size() == 1) return out + plainText(values[0]);
    out += '(';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += plainText(values[i]);
    }
    out += ')';
    return out;
}

}  // namespace userserver::dbus
