#pragma once
// The address of a Unix domain socket, made from its name.

#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string_view>

namespace userserver::core {

struct UnixSocketAddress {
    sockaddr_un address{};
    // Up to the end of the name: an abstract name's leading NUL is counted,
    // a path's terminating NUL is not.
    socklen_t length = 0;
};

// A file system path, or an abstract name (given without the leading NUL
// that marks it as one). Nothing when the name does not fit: a path needs
// room for its terminating NUL, an abstract name for its leading one.
std::optional<UnixSocketAddress> unixSocketAddress(std::string_view name, bool abstract);

}  // namespace userserver::core
