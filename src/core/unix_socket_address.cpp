/*
 * Copies a name into a zeroed sockaddr_un, so the NUL before or after it is already there.
 */
#include "core/unix_socket_address.hpp"

#include <algorithm>
#include <cstddef>

namespace userserver::core {

std::optional<UnixSocketAddress> unixSocketAddress(std::string_view name, bool abstract) {
    UnixSocketAddress out;
    out.address.sun_family = AF_UNIX;
    // With Linux's 108-byte sun_path, 107 name bytes fit and 108 do not.
    if (name.size() + 1 > sizeof(out.address.sun_path)) return std::nullopt;
    const std::size_t start = abstract ? 1 : 0;
    std::copy(name.begin(), name.end(), out.address.sun_path + start);
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + start + name.size());
    return out;
}

}  // namespace userserver::core
