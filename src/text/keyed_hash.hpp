#pragma once
// A string hash whose key is chosen at random once per process (SipHash-2-4),
// for every index of names that a peer chooses: with the standard library's
// fixed hash a peer can pick names that all share one bucket and turn each
// insertion into a walk over all the names before it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace userserver::text {

struct SipKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

std::uint64_t sipHash24(SipKey key, std::string_view data);

// The process's key, drawn from getrandom() at first use.
const SipKey& processSipKey();

struct KeyedStringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return sipHash24(processSipKey(), s); }
};

struct StringEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// Positions by name, safe against chosen names.
using NameIndex = std::unordered_map<std::string, std::size_t, KeyedStringHash, StringEqual>;

}  // namespace userserver::text
