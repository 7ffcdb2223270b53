#include "core/service_manager.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace userserver::core {

bool sendServiceManagerDatagram(std::string_view socketAddress, std::string_view state) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const bool abstract = !socketAddress.empty() && socketAddress.front() == '@';
    if (!abstract && (socketAddress.empty() || socketAddress.front() != '/')) return false;
    // A path needs room for its terminating NUL; an abstract name does not.
    if (socketAddress.size() + (abstract ? 0 : 1) > sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, socketAddress.data(), socketAddress.size());
    if (abstract) address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketAddress.size());

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // MSG_DONTWAIT: the event loop must never stall on a manager that does
    // not read its queue; such a report is lost instead.
    const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), length);
    ::close(fd);
    return sent == static_cast<ssize_t>(state.size());
}

bool notifyServiceManager(std::string_view state) {
    const char* socketAddress = std::getenv("NOTIFY_SOCKET");
    if (socketAddress == nullptr) return false;
    return sendServiceManagerDatagram(socketAddress, state);
}

}  // namespace userserver::core
