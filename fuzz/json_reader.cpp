// fuzz-sources: src/text/json_reader.cpp src/text/json.cpp src/text/charset.cpp src/text/utf8.cpp
// fuzz-sources: src/text/media_type.cpp src/text/keyed_hash.cpp src/core/failure.cpp src/core/own_symbols.cpp
//
// The JSON reader on any bytes: it either refuses them with one of its
// messages or yields a value that the writer gives back as text the reader
// reads to the same value.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "core/failure.hpp"
#include "text/charset.hpp"
#include "text/json_reader.hpp"

using namespace userserver;

namespace {

const std::set<std::string> knownMessages{
    "Unexpected end of input",     "Unexpected character",       "Unterminated string",
    "Unterminated number literal", "Missing expected digit",     "Control character in string",
    "Invalid unicode escape",      "Unrecognized string escape", "Nesting too deep",
};

bool hasInfinity(const text::Json& v) {
    switch (v.kind()) {
        case text::Json::Kind::Real: return v.asReal() - v.asReal() != 0;
        case text::Json::Kind::Array:
            for (const auto& item : v.asArray())
                if (hasInfinity(item)) return true;
            return false;
        case text::Json::Kind::Object:
            for (const auto& [key, item] : v.asObject())
                if (hasInfinity(item)) return true;
            return false;
        default: return false;
    }
}

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    text::Json value;
    try {
        value = text::parseJson(input);
    } catch (const core::FormatError& e) {
        if (!knownMessages.count(e.text())) fail("unknown message", e.text());
        return 0;
    }
    // Text that is not UTF-8 may carry raw surrogate halves, which the
    // writer cannot give back apart from escaped ones; and infinities have
    // no JSON form. Both are outside the round trip.
    try {
        text::decodeUtf8(input);
    } catch (const core::FormatError&) {
        return 0;
    }
    if (hasInfinity(value)) return 0;
    std::string written = text::toJsonText(value);
    text::Json again;
    try {
        again = text::parseJson(written);
    } catch (const core::FormatError& e) {
        fail("written text does not read back", e.text() + " in " + written);
    }
    if (!(again == value)) fail("round trip changed the value", written);
    return 0;
}
