#pragma once
// UTF-8 checked, decoded and encoded in one place, for every reader of text
// that comes from outside (request bodies, D-Bus strings, environment
// values) and every writer of code points.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace userserver::text::utf8 {

// The length of the well-formed sequence at `pos` (1 to 4), or the reason it
// is not one: "Missing extension byte", "Unexpected extension byte", "Invalid
// UTF-8 byte", "Overlong encoding", "Out of unicode range", "Encoded
// surrogate" or "Unfinished UTF-8 octet sequence".
struct Step {
    std::size_t length = 0;
    const char* fault = nullptr;
};
Step stepAt(std::string_view bytes, std::size_t pos);

// The message of the first ill-formed sequence, or nullptr.
const char* firstFault(std::string_view bytes);
inline bool isValid(std::string_view bytes) { return firstFault(bytes) == nullptr; }
// Throws core::FormatError with the message of the first ill-formed sequence.
void validate(std::string_view bytes);

struct CodePoint {
    char32_t value = 0;
    std::size_t length = 0;
};
// The character whose well-formed sequence starts at `pos`, or nothing.
std::optional<CodePoint> decodeAt(std::string_view bytes, std::size_t pos);
// The character whose well-formed sequence ends just before `end`, or nothing.
std::optional<CodePoint> decodeBefore(std::string_view bytes, std::size_t end);

// Appends the encoding of `cp` (at most U+10FFFF). A surrogate gets the
// generalised three-byte form, which the JSON value keeps for lone ones.
void append(std::string& out, char32_t cp);

}  // namespace userserver::text::utf8
