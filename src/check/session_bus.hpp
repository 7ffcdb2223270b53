#pragma once
// The session bus the service would use, and the notification server on it.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "check/report.hpp"

namespace userserver::check {

// Where the session-bus address comes from, as sessionBusAddressText reads
// it: "from DBUS_SESSION_BUS_ADDRESS", "from XDG_RUNTIME_DIR", ...
std::string busAddressSource(const std::optional<std::string>& sessionBusAddress,
                             const std::optional<std::string>& xdgRuntimeDir);

// The "session bus" item and, once it connects, the "notification server"
// items. Nothing is shown on the desktop and no server is started.
boost::asio::awaitable<std::vector<Item>> sessionBusItems();

}  // namespace userserver::check
