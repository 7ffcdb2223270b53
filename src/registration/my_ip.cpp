#include "registration/my_ip.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/descriptor_reserve.hpp"

namespace userserver::registration {

std::vector<InterfaceAddress> listIpv4Addresses() {
    ifaddrs* head = nullptr;
    // Its netlink socket comes out of the reserve when clients hold every
    // other descriptor, and is closed before getifaddrs returns.
    auto& reserve = core::descriptorReserve();
    const int listed = reserve.withSlot([&] { return getifaddrs(&head); });
    const int error = errno;
    reserve.refill();
    if (listed != 0) {
        throw InterfaceListingError("Failed listing interfaces (OS Error: " + std::string(std::strerror(error)) +
                                    ", errno = " + std::to_string(error) + ")");
    }
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(head, freeifaddrs);
    std::vector<InterfaceAddress> out;
    for (ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        out.push_back({entry->ifa_name != nullptr ? entry->ifa_name : "", ntohl(address->sin_addr.s_addr)});
    }
    return out;
}

std::string chooseAddress(const std::vector<InterfaceAddress>& listing) {
    // Grouping by interface name keeps each interface where its name first
    // occurs and its addresses in order, so the first announceable address
    // of the grouped list is also the first one of the listing.
    for (const auto& entry : listing)
        if (announceable(entry.ipv4)) return dottedDecimal(entry.ipv4);
    return "127.0.0.1";
}

bool announceable(std::uint32_t ipv4) {
    bool loopback = (ipv4 >> 24) == 127;
    bool linkLocal = (ipv4 >> 16) == ((169u << 8) | 254u);
    return !loopback && !linkLocal;
}

std::string dottedDecimal(std::uint32_t ipv4) {
    return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
           std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

boost::asio::awaitable<std::string> getMyIp() {
    // getifaddrs answers from the kernel over netlink at once; no need to
    // take it off the loop.
    co_return chooseAddress(listIpv4Addresses());
}

}  // namespace userserver::registration
