#pragma once
// Whether the service could listen on its port, and if another listener has
// it, who: another program, or a User-server (whose /health says so).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check/report.hpp"

namespace userserver::check {

// The user id owning a socket that listens on this local TCP port, from the
// text of /proc/net/tcp or /proc/net/tcp6.
std::optional<unsigned> listenerUid(std::string_view procNetTcp, unsigned port);

// The value of a header in the head of an HTTP reply (name matched without
// regard to case), or nothing.
std::optional<std::string> replyHeader(std::string_view reply, std::string_view name);

// The "listen port" item for this host.
Item listenPortItem(std::int64_t port);

}  // namespace userserver::check
