#pragma once
// Character-set decoders into UTF-8, with their exact error messages.

#include <optional>
#include <string>
#include <string_view>

namespace userserver::text {

enum class Charset { Utf8, Latin1, Ascii };

// Strict UTF-8 check; the text comes back unchanged. Throws
// core::FormatError ("Missing extension byte", "Unexpected extension byte",
// "Invalid UTF-8 byte", "Overlong encoding", "Out of unicode range",
// "Encoded surrogate", "Unfinished UTF-8 octet sequence").
std::string decodeUtf8(std::string_view bytes);
// Each byte becomes the character of the same number; never fails.
std::string decodeLatin1(std::string_view bytes);
// Throws core::FormatError "Source contains non-ASCII bytes." on a byte >= 0x80.
std::string decodeAscii(std::string_view bytes);
std::string decode(Charset charset, std::string_view bytes);

// The charset for one of the names of the notify endpoint's table (the name
// already lower-cased), or nothing.
std::optional<Charset> charsetByName(std::string_view lowerCaseName);

// Whether application/json without a charset parameter means UTF-8.
enum class JsonRule { AsOthers, Utf8 };

// The charset a content-type value names: none (no value, or no charset
// parameter) and names not in the table give `fallback`. Throws
// core::FormatError when the value is not a media type.
Charset charsetOfContentType(std::optional<std::string_view> contentType, Charset fallback,
                             JsonRule json = JsonRule::AsOthers);

}  // namespace userserver::text
