#pragma once
// The grammar of D-Bus type signatures and object paths.

#include <cstddef>
#include <string_view>

namespace userserver::dbus {

inline constexpr std::size_t maxSignatureLength = 255;
// Arrays, and structs (dict entries count as structs), each on their own.
inline constexpr int maxContainerDepth = 32;

bool isValidSignature(std::string_view signature);
bool isSingleCompleteType(std::string_view signature);
bool isValidObjectPath(std::string_view path);

// The length of the single complete type that `signature` starts with, or
// 0 when it starts with none.
std::size_t leadingTypeLength(std::string_view signature);

// The wire alignment of values whose type starts with `code`.
std::size_t alignmentOf(char code);

}  // namespace userserver::dbus
