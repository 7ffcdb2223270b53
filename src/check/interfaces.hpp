#pragma once
// The address the registration would announce, and whether the interface it
// comes from is one the message proxy can be expected to reach.

#include <string>
#include <string_view>
#include <vector>

#include "check/report.hpp"
#include "registration/my_ip.hpp"

namespace userserver::check {

enum class InterfaceKind { loopback, physical, bridge, tunnel, otherVirtual };

// What the system tells about an interface (/sys/class/net/<name>).
struct InterfaceFacts {
    bool hasDevice = false;  // "device": backed by hardware
    bool bridge = false;     // "bridge": a software bridge
    bool tun = false;        // "tun_flags": a tun or tap device
    int type = 1;            // "type": the ARPHRD_ link type (1 Ethernet)
};

InterfaceKind classifyInterface(std::string_view name, const InterfaceFacts& facts);

// "physical", "a bridge (containers, virtual machines)", ...
std::string_view kindText(InterfaceKind kind);

// The facts of this host's interface; an interface that has gone reads as
// Ethernet without a device.
InterfaceFacts readInterfaceFacts(const std::string& name);

struct ListedAddress {
    registration::InterfaceAddress address;
    InterfaceKind kind;
};

// The "announced address" item: the address chooseAddress picks from the
// listing and its interface, a warning when a less likely way out (a
// bridge, a tunnel, another virtual interface) comes before a better one
// with an address of its own. `proxyOnThisHost` says whether the message
// proxy is on a loopback address, which makes 127.0.0.1 a fine answer.
Item announcedAddressItem(const std::vector<ListedAddress>& listing, bool proxyOnThisHost);

// The same for this host.
Item announcedAddressItem(bool proxyOnThisHost);

}  // namespace userserver::check
