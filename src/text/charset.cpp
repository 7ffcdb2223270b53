/*
 * Turns raw bytes into UTF-8 text in two steps: charsetOfContentType chooses a Charset from the
 * charset parameter of a media type, and decode passes the bytes to the decoder for that choice.
 * Names are resolved by an exact table lookup, so they are lower-cased on the way in. The
 * functions share no state, and input that a strict decoder refuses ends in an exception, not in
 * replacement characters.
 */
#include "text/charset.hpp"

#include <array>

#include "core/failure.hpp"
#include "text/ascii.hpp"
#include "text/media_type.hpp"
#include "text/utf8.hpp"

namespace userserver::text {

std::string decodeUtf8(std::string_view bytes) {
    utf8::validate(bytes);
    return std::string(bytes);
}

std::string decodeLatin1(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    // The cast comes first because a plain char may be signed: byte 0xE9 must reach append as 233,
    // which takes two bytes in UTF-8, and not as a negative number.
    for (char c : bytes) utf8::append(out, static_cast<unsigned char>(c));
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

Charset charsetOfContentType(std::optional<std::string_view> contentType, Charset fallback, JsonRule json) {
    if (!contentType) return fallback;
    MediaType mediaType = parseMediaType(*contentType);
    // A charset parameter settles the matter alone: application/json; charset=foo gives the
    // fallback, even under JsonRule::Utf8. The pointer leads into mediaType, which must outlive
    // it.
    if (const std::string* name = mediaType.parameter("charset"))
        return charsetByName(toLowerAscii(*name)).value_or(fallback);
    if (json == JsonRule::Utf8 && equalsIgnoringAsciiCase(mediaType.type, "application") &&
        equalsIgnoringAsciiCase(mediaType.subtype, "json"))
        return Charset::Utf8;
    return fallback;
}

}  // namespace userserver::text
