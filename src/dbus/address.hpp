#pragma once
// The session-bus address: where it comes from and how it is read. Pure
// functions, no I/O, so the parser can be fuzzed and tested on text alone.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace userserver::dbus {

struct BusAddress {
    std::string transport;
    // Keys with their unescaped values, in the order of the text.
    std::vector<std::pair<std::string, std::string>> properties;

    // The value of a key, or nullptr.
    const std::string* property(std::string_view key) const;

    // transport:key=value,... with the values escaped again, as messages
    // show an address.
    std::string displayText() const;

    bool operator==(const BusAddress&) const = default;
};

// Reads one address. A ';' is no separator here: it stays in the value.
// Throws core::FormatError with the address format messages.
BusAddress parseBusAddress(std::string_view text);

// The address text for the session bus: DBUS_SESSION_BUS_ADDRESS when set
// (even empty), else unix:path=<XDG_RUNTIME_DIR or /run/user/<uid>>/bus.
std::string sessionBusAddressText(const std::optional<std::string>& sessionBusAddress,
                                  const std::optional<std::string>& xdgRuntimeDir, unsigned uid);

// The same, from this process's environment and real user id.
std::string sessionBusAddressFromEnvironment();

}  // namespace userserver::dbus
