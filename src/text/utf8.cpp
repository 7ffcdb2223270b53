#include "text/utf8.hpp"

#include "core/failure.hpp"

namespace userserver::text::utf8 {

namespace {

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Checks the continuation bytes of a sequence of `length` bytes whose lead
// byte is at `pos`. `low`/`high` bound the byte after the lead, which is
// where overlong forms, surrogates and code points past U+10FFFF show
// themselves; `boundFault` names what a byte outside them is.
Step checkSequence(std::string_view bytes, std::size_t pos, std::size_t length, unsigned char low, unsigned char high,
                   const char* boundFault) {
    for (std::size_t k = 1; k < length; ++k) {
        if (pos + k >= bytes.size()) return {0, "Unfinished UTF-8 octet sequence"};
        auto b = static_cast<unsigned char>(bytes[pos + k]);
        if (!isContinuation(b)) return {0, "Missing extension byte"};
        if (k == 1 && (b < low || b > high)) return {0, boundFault};
    }
    return {length, nullptr};
}

}  // namespace

Step stepAt(std::string_view bytes, std::size_t pos) {
    auto b = static_cast<unsigned char>(bytes[pos]);
    if (b < 0x80) return {1, nullptr};
    if (b < 0xC0) return {0, "Unexpected extension byte"};
    // C0 and C1 can only start a two-byte form of an ASCII character.
    if (b < 0xC2) return {0, "Overlong encoding"};
    // Where the bounds are the whole continuation range the bound fault
    // cannot happen; its message is never seen.
    if (b < 0xE0) return checkSequence(bytes, pos, 2, 0x80, 0xBF, "");
    if (b == 0xE0) return checkSequence(bytes, pos, 3, 0xA0, 0xBF, "Overlong encoding");
    if (b == 0xED) return checkSequence(bytes, pos, 3, 0x80, 0x9F, "Encoded surrogate");
    if (b < 0xF0) return checkSequence(bytes, pos, 3, 0x80, 0xBF, "");
    if (b == 0xF0) return checkSequence(bytes, pos, 4, 0x90, 0xBF, "Overlong encoding");
    if (b < 0xF4) return checkSequence(bytes, pos, 4, 0x80, 0xBF, "");
    if (b == 0xF4) return checkSequence(bytes, pos, 4, 0x80, 0x8F, "Out of unicode range");
    return {0, "Invalid UTF-8 byte"};
}

const char* firstFault(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // ASCII runs are most of every text; skip them without the table.
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        Step step = stepAt(bytes, pos);
        if (step.fault != nullptr) return step.fault;
        pos += step.length;
    }
    return nullptr;
}

void validate(std::string_view bytes) {
    if (const char* fault = firstFault(bytes)) throw core::FormatError(fault);
}

std::optional<CodePoint> decodeAt(std::string_view bytes, std::size_t pos) {
    if (pos >= bytes.size()) return std::nullopt;
    Step step = stepAt(bytes, pos);
    if (step.fault != nullptr) return std::nullopt;
    auto lead = static_cast<unsigned char>(bytes[pos]);
    static constexpr unsigned char leadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = lead & leadMask[step.length];
    for (std::size_t k = 1; k < step.length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[pos + k]) & 0x3F);
    return CodePoint{cp, step.length};
}

std::optional<CodePoint> decodeBefore(std::string_view bytes, std::size_t end) {
    for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
        auto decoded = decodeAt(bytes.substr(0, end), end - length);
        if (decoded && decoded->length == length) return decoded;
    }
    return std::nullopt;
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace userserver::text::utf8
