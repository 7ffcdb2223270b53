#include "text/escape_controls.hpp"

#include <optional>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace userserver::text {

namespace {

void appendU(std::string& out, char32_t cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hexDigit(static_cast<unsigned>(cp >> shift));
}

bool needsEscape(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029; }

// A surrogate in the generalised three-byte form (ED A0..BF xx), as the JSON
// reader keeps a lone \ud800..\udfff; the well-formed decoder refuses it.
std::optional<char32_t> surrogateAt(std::string_view s, std::size_t i) {
    if (i + 3 > s.size()) return std::nullopt;
    const auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
    if (static_cast<unsigned char>(s[i]) != 0xED || b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) return std::nullopt;
    return 0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
}

// The bytes at `i` that stand for themselves, or 0 when the first needs an
// escape.
std::size_t plainAt(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return b >= 0x20 && b < 0x7F ? 1 : 0;
    auto cp = utf8::decodeAt(s, i);
    return cp && !needsEscape(cp->value) ? cp->length : 0;
}

}  // namespace

void appendEscapedControls(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // Printable ASCII, most of any text, goes in runs.
        std::size_t run = i;
        while (run < text.size() && static_cast<unsigned char>(text[run]) - 0x20u < 0x5Fu) ++run;
        if (run > i) {
            out.append(text.substr(i, run - i));
            i = run;
            continue;
        }
        if (const std::size_t n = plainAt(text, i)) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            switch (b) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default: appendU(out, b);
            }
            ++i;
        } else if (auto cp = utf8::decodeAt(text, i)) {
            appendU(out, cp->value);  // C1, U+2028, U+2029
            i += cp->length;
        } else if (auto surrogate = surrogateAt(text, i)) {
            appendU(out, *surrogate);
            i += 3;
        } else {
            // Not UTF-8: the byte is shown by its value, so that the line
            // stays valid UTF-8 and the original bytes can still be told.
            out += "\\x";
            appendHexByte(out, b);
            ++i;
        }
    }
}

std::string escapeControls(std::string_view text) {
    std::string out;
    appendEscapedControls(out, text);
    return out;
}

}  // namespace userserver::text
