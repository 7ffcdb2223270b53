// fuzz-sources: src/text/media_type.cpp src/text/keyed_hash.cpp src/core/failure.cpp src/core/own_symbols.cpp
//
// The media-type grammar on any bytes: a refusal always names what it
// expected; an accepted value has non-empty type, subtype and parameter
// names made of token characters only, and no parameter name twice.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/failure.hpp"
#include "text/media_type.hpp"

using namespace userserver;

namespace {

bool isToken(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) return false;
        if (std::string_view("()<>@,;:\\\"/[]?={} ").find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    return true;
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    text::MediaType m;
    try {
        m = text::parseMediaType(input);
    } catch (const core::FormatError& e) {
        const std::string& t = e.text();
        if (t.rfind("Invalid media type: expected ", 0) != 0 || t.back() != '.') {
            std::fprintf(stderr, "unexpected message: %s\n", t.c_str());
            std::abort();
        }
        return 0;
    }
    if (!isToken(m.type) || !isToken(m.subtype)) std::abort();
    for (std::size_t i = 0; i < m.parameters.size(); ++i) {
        if (!isToken(m.parameters[i].first)) std::abort();
        for (std::size_t j = 0; j < i; ++j)
            if (sameIgnoringCase(m.parameters[i].first, m.parameters[j].first)) std::abort();
        if (m.parameter(m.parameters[i].first) != &m.parameters[i].second) std::abort();
    }
    return 0;
}
