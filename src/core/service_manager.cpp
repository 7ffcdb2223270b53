#include "core/service_manager.hpp"

#include <cstdlib>

#include <sys/socket.h>
#include <unistd.h>

#include "core/descriptor_reserve.hpp"
#include "core/environment.hpp"
#include "core/unix_socket_address.hpp"

namespace userserver::core {

bool sendServiceManagerDatagram(std::string_view socketAddress, std::string_view state) {
    const bool abstract = !socketAddress.empty() && socketAddress.front() == '@';
    if (!abstract && (socketAddress.empty() || socketAddress.front() != '/')) return false;
    // The "@" stands for the abstract name's leading NUL.
    const auto address = unixSocketAddress(abstract ? socketAddress.substr(1) : socketAddress, abstract);
    if (!address) return false;

    // STOPPING=1 must reach the manager while clients hold every other
    // descriptor too.
    const int fd = descriptorReserve().socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // MSG_DONTWAIT: the event loop must never stall on a manager that does
    // not read its queue; such a report is lost instead.
    const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address->address), address->length);
    descriptorReserve().close(fd);
    return sent == static_cast<ssize_t>(state.size());
}

bool notifyServiceManager(std::string_view state) {
    const auto socketAddress = environmentValue("NOTIFY_SOCKET");
    if (!socketAddress) return false;
    return sendServiceManagerDatagram(*socketAddress, state);
}

}  // namespace userserver::core
