#pragma once
// Readiness reports to the service manager (systemd's notify protocol): one
// datagram of "KEY=value" lines sent to the Unix socket named by
// NOTIFY_SOCKET. A few lines of our own, so the service links no libsystemd.

#include <string_view>

namespace userserver::core {

// Sends `state` (e.g. "READY=1") to the socket that NOTIFY_SOCKET names.
// Does nothing when the variable is unset. Returns whether the datagram went
// out; a report that cannot be sent is dropped, as the manager treats a
// service that never reports by its own timeouts.
bool notifyServiceManager(std::string_view state);

// The same for a given socket address: an absolute path, or an abstract
// name written with a leading "@". Anything else is refused.
bool sendServiceManagerDatagram(std::string_view socketAddress, std::string_view state);

}  // namespace userserver::core
