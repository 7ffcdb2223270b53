#pragma once
// The host's own IPv4 address, as the message proxy should reach it.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/failure.hpp"

namespace userserver::registration {

// The system could not list its network interfaces.
class InterfaceListingError : public core::Failure {
public:
    using Failure::Failure;
};

struct InterfaceAddress {
    std::string interfaceName;
    std::uint32_t ipv4;  // host byte order
};

// Every IPv4 address of every interface, in the system's order. Throws
// InterfaceListingError.
std::vector<InterfaceAddress> listIpv4Addresses();

// The address to announce: the first one of the first interface that has an
// address outside loopback (127/8) and link-local (169.254/16), interfaces
// in the order their names first occur; "127.0.0.1" when there is none.
std::string chooseAddress(const std::vector<InterfaceAddress>& listing);

// Outside loopback (127/8) and link-local (169.254/16): an address that
// chooseAddress may pick.
bool announceable(std::uint32_t ipv4);

std::string dottedDecimal(std::uint32_t ipv4);

// The host's first non-loopback, non-link-local IPv4 address, or "127.0.0.1".
boost::asio::awaitable<std::string> getMyIp();

}  // namespace userserver::registration
