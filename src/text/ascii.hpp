#pragma once
// ASCII case folding for protocol tokens (methods, header and parameter
// names, charset names, host names): independent of the locale, and leaves
// every byte outside A-Z / a-z as it is. Hex digits, read in either case and
// written in lower case.

#include <string>
#include <string_view>

namespace userserver::text {

constexpr char toLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char toUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string toLowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = toLowerAscii(c);
    return out;
}

inline std::string toUpperAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = toUpperAscii(c);
    return out;
}

inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
    return true;
}

// The value of a hex digit of either case, or -1.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr bool isHexDigit(char c) { return hexDigitValue(c) >= 0; }

// The lower-case digit for the low four bits of `v`.
constexpr char hexDigit(unsigned v) { return "0123456789abcdef"[v & 15]; }

// Appends the two lower-case digits of a byte.
inline void appendHexByte(std::string& out, unsigned char b) {
    out += hexDigit(b >> 4);
    out += hexDigit(b);
}

}  // namespace userserver::text
