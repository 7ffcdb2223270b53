#include "text/charset.hpp"

#include <array>

#include "core/failure.hpp"

namespace userserver::text {

namespace {

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Checks the continuation bytes of a sequence whose lead byte is at `i` and
// returns the length of the whole sequence. `low`/`high` bound the byte after
// the lead, which is where overlong forms, surrogates and code points past
// U+10FFFF show themselves; `boundMessage` names what a byte outside them is.
std::size_t checkSequence(std::string_view bytes, std::size_t i, std::size_t length, unsigned char low,
                          unsigned char high, const char* boundMessage) {
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= bytes.size()) throw core::FormatError("Unfinished UTF-8 octet sequence");
        auto b = static_cast<unsigned char>(bytes[i + k]);
        if (!isContinuation(b)) throw core::FormatError("Missing extension byte");
        if (k == 1 && (b < low || b > high)) throw core::FormatError(boundMessage);
    }
    return length;
}

}  // namespace

std::string decodeUtf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            ++i;
        } else if (b < 0xC0) {
            throw core::FormatError("Unexpected extension byte");
        } else if (b < 0xC2) {
            // C0 and C1 can only start a two-byte form of an ASCII character.
            throw core::FormatError("Overlong encoding");
        } else if (b < 0xE0) {
            i += checkSequence(bytes, i, 2, 0x80, 0xBF, "");
        } else if (b == 0xE0) {
            i += checkSequence(bytes, i, 3, 0xA0, 0xBF, "Overlong encoding");
        } else if (b == 0xED) {
            i += checkSequence(bytes, i, 3, 0x80, 0x9F, "Encoded surrogate");
        } else if (b < 0xF0) {
            i += checkSequence(bytes, i, 3, 0x80, 0xBF, "");
        } else if (b == 0xF0) {
            i += checkSequence(bytes, i, 4, 0x90, 0xBF, "Overlong encoding");
        } else if (b < 0xF4) {
            i += checkSequence(bytes, i, 4, 0x80, 0xBF, "");
        } else if (b == 0xF4) {
            i += checkSequence(bytes, i, 4, 0x80, 0x8F, "Out of unicode range");
        } else {
            throw core::FormatError("Invalid UTF-8 byte");
        }
    }
    return std::string(bytes);
}

std::string decodeLatin1(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

std::string decodeAscii(std::string_view bytes) {
    for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80) throw core::FormatError("Source contains non-ASCII bytes.");
    return std::string(bytes);
}

std::string decode(Charset charset, std::string_view bytes) {
    switch (charset) {
        case Charset::Utf8: return decodeUtf8(bytes);
        case Charset::Latin1: return decodeLatin1(bytes);
        case Charset::Ascii: return decodeAscii(bytes);
    }
    return decodeUtf8(bytes);
}

std::optional<Charset> charsetByName(std::string_view name) {
    struct Entry {
        std::string_view name;
        Charset charset;
    };
    static constexpr std::array<Entry, 22> table{{
        {"utf-8", Charset::Utf8},
        {"csutf8", Charset::Utf8},
        {"iso_8859-1:1987", Charset::Latin1},
        {"iso-ir-100", Charset::Latin1},
        {"iso_8859-1", Charset::Latin1},
        {"iso-8859-1", Charset::Latin1},
        {"latin1", Charset::Latin1},
        {"l1", Charset::Latin1},
        {"ibm819", Charset::Latin1},
        {"cp819", Charset::Latin1},
        {"csisolatin1", Charset::Latin1},
        {"iso-ir-6", Charset::Ascii},
        {"ansi_x3.4-1968", Charset::Ascii},
        {"ansi_x3.4-1986", Charset::Ascii},
        {"iso_646.irv:1991", Charset::Ascii},
        {"iso646-us", Charset::Ascii},
        {"us-ascii", Charset::Ascii},
        {"us", Charset::Ascii},
        {"ibm367", Charset::Ascii},
        {"cp367", Charset::Ascii},
        {"csascii", Charset::Ascii},
        {"ascii", Charset::Ascii},
    }};
    for (const auto& entry : table)
        if (entry.name == name) return entry.charset;
    return std::nullopt;
}

}  // namespace userserver::text
