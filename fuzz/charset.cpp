// fuzz-sources: src/text/charset.cpp src/text/utf8.cpp src/text/media_type.cpp src/text/keyed_hash.cpp
// fuzz-sources: src/core/failure.cpp src/core/own_symbols.cpp
//
// The three decoders on any bytes: strict UTF-8 passes exactly the text that
// an independent check finds well formed and gives it back unchanged;
// ISO-8859-1 always yields well-formed UTF-8; US-ASCII refuses exactly the
// bytes of 0x80 and above.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "core/failure.hpp"
#include "text/charset.hpp"

using namespace userserver;

namespace {

const std::set<std::string> utf8Messages{
    "Missing extension byte",
    "Unexpected extension byte",
    "Invalid UTF-8 byte",
    "Overlong encoding",
    "Out of unicode range",
    "Encoded surrogate",
    "Unfinished UTF-8 octet sequence",
};

// Decodes every sequence to its code point and judges that, rather than the
// bytes, so it shares no logic with the decoder under test.
bool wellFormed(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        std::size_t n = b < 0x80 ? 1 : b >> 5 == 6 ? 2 : b >> 4 == 14 ? 3 : b >> 3 == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        std::uint32_t cp = n == 1 ? b : b & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            unsigned char c = static_cast<unsigned char>(s[i + k]);
            if (c >> 6 != 2) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    bool accepted = true;
    try {
        if (text::decodeUtf8(input) != input) fail("UTF-8 changed the text");
    } catch (const core::FormatError& e) {
        if (!utf8Messages.count(e.text())) fail("unknown UTF-8 message");
        accepted = false;
    }
    if (accepted != wellFormed(input)) fail(accepted ? "UTF-8 accepted a malformed text" : "UTF-8 refused a good text");

    std::string latin1 = text::decodeLatin1(input);
    if (!wellFormed(latin1)) fail("ISO-8859-1 gave malformed UTF-8");
    std::size_t high = 0;
    for (unsigned char c : input) high += c >= 0x80;
    if (latin1.size() != size + high) fail("ISO-8859-1 length");

    try {
        text::decodeAscii(input);
        if (high != 0) fail("US-ASCII accepted a high byte");
    } catch (const core::FormatError& e) {
        if (high == 0 || e.text() != "Source contains non-ASCII bytes.") fail("US-ASCII refusal");
    }
    return 0;
}
