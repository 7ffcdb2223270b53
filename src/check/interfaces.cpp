#include "check/interfaces.hpp"

#include <net/if_arp.h>

#include <filesystem>
#include <fstream>

namespace userserver::check {

namespace {

bool startsWithAny(std::string_view name, std::initializer_list<std::string_view> prefixes) {
    for (auto prefix : prefixes)
        if (name.starts_with(prefix)) return true;
    return false;
}

bool tunnelType(int type) {
    // Point-to-point links without a hardware address: tun and WireGuard
    // (none), PPP, and the IP-in-IP, SIT and GRE tunnels.
    return type == ARPHRD_NONE || type == ARPHRD_PPP || type == ARPHRD_TUNNEL || type == ARPHRD_TUNNEL6 ||
           type == ARPHRD_SIT || type == ARPHRD_IPGRE;
}

// Lower is the likelier way for the message proxy to reach this host.
int rank(InterfaceKind kind) {
    switch (kind) {
        case InterfaceKind::physical: return 0;
        case InterfaceKind::otherVirtual: return 1;
        default: return 2;
    }
}

std::string describe(const ListedAddress& entry) {
    return entry.address.interfaceName + " (" + std::string(kindText(entry.kind)) + ")";
}

}  // namespace

InterfaceKind classifyInterface(std::string_view name, const InterfaceFacts& facts) {
    if (facts.type == ARPHRD_LOOPBACK) return InterfaceKind::loopback;
    if (facts.hasDevice) return InterfaceKind::physical;
    if (facts.bridge || startsWithAny(name, {"docker", "virbr", "br-", "lxcbr", "lxdbr", "incusbr", "podman", "cni"}))
        return InterfaceKind::bridge;
    if (facts.tun || tunnelType(facts.type) || startsWithAny(name, {"tun", "tap", "wg", "ppp", "tailscale", "zt"}))
        return InterfaceKind::tunnel;
    return InterfaceKind::otherVirtual;
}

std::string_view kindText(InterfaceKind kind) {
    switch (kind) {
        case InterfaceKind::loopback: return "loopback";
        case InterfaceKind::physical: return "physical";
        case InterfaceKind::bridge: return "a bridge, as containers and virtual machines use";
        case InterfaceKind::tunnel: return "a tunnel, as VPNs use";
        case InterfaceKind::otherVirtual: return "virtual";
    }
    return "virtual";
}

InterfaceFacts readInterfaceFacts(const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path("/sys/class/net") / name;
    std::error_code ignored;
    InterfaceFacts facts;
    facts.hasDevice = fs::exists(dir / "device", ignored);
    facts.bridge = fs::exists(dir / "bridge", ignored);
    facts.tun = fs::exists(dir / "tun_flags", ignored);
    std::ifstream type(dir / "type");
    if (int value = 0; type >> value) facts.type = value;
    return facts;
}

Item announcedAddressItem(const std::vector<ListedAddress>& listing, bool proxyOnThisHost) {
    const std::string topic = "announced address";
    const ListedAddress* chosen = nullptr;
    const ListedAddress* better = nullptr;
    for (const auto& entry : listing) {
        if (!registration::announceable(entry.address.ipv4)) continue;
        if (chosen == nullptr)
            chosen = &entry;
        else if (rank(entry.kind) < rank(chosen->kind) && (better == nullptr || rank(entry.kind) < rank(better->kind)))
            better = &entry;
    }
    if (chosen == nullptr) {
        const std::string text = "127.0.0.1: no interface has an address outside loopback and link-local";
        if (proxyOnThisHost) return ok(topic, text);
        return problem(topic, text + "; a message proxy on another host cannot reach this one: connect the network");
    }
    const std::string address = registration::dottedDecimal(chosen->address.ipv4);
    std::string text = address + " from " + describe(*chosen);
    if (better == nullptr) return ok(topic, text);
    const std::string other = registration::dottedDecimal(better->address.ipv4);
    return warning(topic, text + ", listed before " + describe(*better) + " with " + other +
                              ": the first interface's address is announced; if the message proxy cannot reach " +
                              address + ", remove that address from " + chosen->address.interfaceName +
                              " or bring it up after " + better->address.interfaceName);
}

Item announcedAddressItem(bool proxyOnThisHost) {
    std::vector<ListedAddress> listing;
    try {
        for (auto& address : registration::listIpv4Addresses()) {
            InterfaceKind kind = classifyInterface(address.interfaceName, readInterfaceFacts(address.interfaceName));
            listing.push_back({std::move(address), kind});
        }
    } catch (const registration::InterfaceListingError& e) {
        return problem("announced address", e.what());
    }
    return announcedAddressItem(listing, proxyOnThisHost);
}

}  // namespace userserver::check
