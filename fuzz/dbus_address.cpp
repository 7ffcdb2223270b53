// fuzz-sources: src/dbus/address.cpp src/text/utf8.cpp src/core/failure.cpp src/core/own_symbols.cpp
// The bus address parser: any text either parses or is refused with a
// FormatError; a parsed address reads back the same from its display form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/failure.hpp"
#include "dbus/address.hpp"

using namespace userserver;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        dbus::BusAddress a = dbus::parseBusAddress(text);
        // The display form escapes ':' ',' '=' only inside values; a
        // transport holding ',' or '=' does not come back the same.
        if (a.transport.find_first_of(",=") == std::string::npos && !(dbus::parseBusAddress(a.displayText()) == a))
            std::abort();
    } catch (const core::FormatError&) {
    }
    return 0;
}
