#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include <net/if_arp.h>

#include "check/interfaces.hpp"
#include "check/listen_port.hpp"
#include "check/proxy_rules.hpp"
#include "check/report.hpp"
#include "check/session_bus.hpp"

namespace userserver::check {
namespace {

TEST(ClassifyInterface, FromSysfsFactsAndWellKnownNames) {
    struct Case {
        std::string name;
        InterfaceFacts facts;
        InterfaceKind expected;
    };
    const Case cases[] = {
        {"lo", {false, false, false, ARPHRD_LOOPBACK}, InterfaceKind::loopback},
        {"eth0", {true, false, false, ARPHRD_ETHER}, InterfaceKind::physical},
        {"wlp2s0", {true, false, false, ARPHRD_ETHER}, InterfaceKind::physical},
        // A device link wins over a name that reads like a bridge.
        {"br-usb", {true, false, false, ARPHRD_ETHER}, InterfaceKind::physical},
        {"docker0", {false, true, false, ARPHRD_ETHER}, InterfaceKind::bridge},
        {"lan", {false, true, false, ARPHRD_ETHER}, InterfaceKind::bridge},
        {"virbr0", {false, false, false, ARPHRD_ETHER}, InterfaceKind::bridge},
        {"br-1a2b3c", {false, false, false, ARPHRD_ETHER}, InterfaceKind::bridge},
        {"tun0", {false, false, true, ARPHRD_NONE}, InterfaceKind::tunnel},
        {"tap1", {false, false, true, ARPHRD_ETHER}, InterfaceKind::tunnel},
        {"wg0", {false, false, false, ARPHRD_NONE}, InterfaceKind::tunnel},
        {"office", {false, false, false, ARPHRD_NONE}, InterfaceKind::tunnel},
        {"ppp0", {false, false, false, ARPHRD_PPP}, InterfaceKind::tunnel},
        {"gre1", {false, false, false, ARPHRD_IPGRE}, InterfaceKind::tunnel},
        {"tailscale0", {false, false, false, ARPHRD_ETHER}, InterfaceKind::tunnel},
        {"veth1a2b", {false, false, false, ARPHRD_ETHER}, InterfaceKind::otherVirtual},
        {"eth0", {false, false, false, ARPHRD_ETHER}, InterfaceKind::otherVirtual},  // a container's veth
        {"dummy0", {false, false, false, ARPHRD_ETHER}, InterfaceKind::otherVirtual},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classifyInterface(c.name, c.facts), c.expected);
    }
}

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

TEST(AnnouncedAddress, WarnsWhenALikelierWayOutComesAfterTheChosenOne) {
    using K = InterfaceKind;
    const ListedAddress loopback{{"lo", ip(127, 0, 0, 1)}, K::loopback};
    const ListedAddress docker{{"docker0", ip(172, 17, 0, 1)}, K::bridge};
    const ListedAddress vpn{{"tun0", ip(10, 8, 0, 2)}, K::tunnel};
    const ListedAddress card{{"eth0", ip(192, 168, 1, 5)}, K::physical};
    const ListedAddress veth{{"eth0", ip(10, 0, 3, 7)}, K::otherVirtual};
    const ListedAddress linkLocal{{"eth1", ip(169, 254, 3, 4)}, K::physical};
    struct Case {
        std::string name;
        std::vector<ListedAddress> listing;
        bool proxyOnThisHost;
        Verdict verdict;
        std::string text;  // the start of the item's text
    };
    const Case cases[] = {
        {"card only", {loopback, card}, false, Verdict::ok, "192.168.1.5 from eth0 (physical)"},
        {"bridge after the card", {loopback, card, docker}, false, Verdict::ok, "192.168.1.5 from eth0"},
        {"bridge first",
         {loopback, docker, card},
         false,
         Verdict::warning,
         "172.17.0.1 from docker0 (a bridge, as containers and virtual machines use), listed before eth0 "
         "(physical) with 192.168.1.5: "},
        {"tunnel first", {vpn, card}, false, Verdict::warning, "10.8.0.2 from tun0 (a tunnel, as VPNs use), listed"},
        // Inside a container the way out is a veth: still likelier than a bridge.
        {"bridge before a veth", {docker, veth}, false, Verdict::warning, "172.17.0.1 from docker0"},
        {"veth alone", {loopback, veth}, false, Verdict::ok, "10.0.3.7 from eth0 (virtual)"},
        {"tunnel before a bridge", {vpn, docker}, false, Verdict::ok, "10.8.0.2 from tun0"},
        // A link-local address is never announced, so it is no better choice.
        {"bridge before a link-local card", {docker, linkLocal}, false, Verdict::ok, "172.17.0.1 from docker0"},
        {"nothing but loopback, proxy here", {loopback}, true, Verdict::ok, "127.0.0.1: no interface"},
        {"nothing but loopback, proxy elsewhere", {loopback, linkLocal}, false, Verdict::problem, "127.0.0.1: no"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Item item = announcedAddressItem(c.listing, c.proxyOnThisHost);
        EXPECT_EQ(item.verdict, c.verdict);
        EXPECT_EQ(item.text.substr(0, c.text.size()), c.text) << item.text;
    }
}

TEST(ExplainProxyDecision, SaysWhichVariableDecidedAndWhichDidNot) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string scheme;
        std::string host;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "http", "10.0.0.9", "direct: neither http_proxy nor HTTP_PROXY is set"},
        {{{"https_proxy", "http://relay:3128"}},
         "http",
         "10.0.0.9",
         "direct: neither http_proxy nor HTTP_PROXY is set; https_proxy is not used (the message proxy's address is "
         "http)"},
        {{{"HTTPS_PROXY", "http://bob:secret@relay:3128/"}, {"all_proxy", "socks5://x"}},
         "https",
         "mp.example",
         "through http://relay:3128: from HTTPS_PROXY=\"http://relay:3128/\"; all_proxy is not used (never read)"},
        {{{"https_proxy", "https://relay"}, {"HTTPS_PROXY", "http://other:1"}},
         "https",
         "mp.example",
         "through https://relay:1080: from https_proxy=\"https://relay\"; HTTPS_PROXY is not used (https_proxy comes "
         "first)"},
        {{{"http_proxy", "  "}}, "http", "mp.example", "direct: http_proxy is set but blank"},
        {{{"no_proxy", "localhost, .example"}, {"http_proxy", "http://relay:3128"}},
         "http",
         "mp.example",
         "direct: no_proxy=\"localhost, .example\" has the entry \".example\", which matches the end of "
         "\"mp.example\""},
        {{{"no_proxy", "10.0.0.0/8,*"}, {"NO_PROXY", "10.0.0.9"}, {"HTTP_PROXY", "relay:3128"}},
         "http",
         "10.0.0.9",
         "no_proxy=\"10.0.0.0/8,*\" has no entry that matches \"10.0.0.9\" (an entry matches the end of the host, or "
         "the exact address in brackets; address ranges and \"*\" are not read), so through http://relay:3128: from "
         "HTTP_PROXY=\"relay:3128\"; NO_PROXY is not used (no_proxy comes first)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        registration::EnvLookup env = [&](const char* name) -> std::optional<std::string> {
            auto found = c.env.find(name);
            if (found == c.env.end()) return std::nullopt;
            return found->second;
        };
        auto decision = registration::outboundProxyDecision(c.scheme, c.host, env);
        EXPECT_EQ(explainProxyDecision(decision, c.scheme, c.host, env), c.expected);
    }
}

TEST(ListenerUid, FindsTheListeningSocketOfThePort) {
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:26EC 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1001        0 11 1\n"
        "   1: 00000000:26EC 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 12 1\n"
        "   2: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 13 1\n";
    const std::string table6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000   117        0 14 1\n";
    EXPECT_EQ(listenerUid(table, 9964), 1000u);  // the established connection on it is not the listener
    EXPECT_EQ(listenerUid(table, 22), 0u);
    EXPECT_EQ(listenerUid(table, 9980), std::nullopt);
    EXPECT_EQ(listenerUid(table6, 8080), 117u);
    EXPECT_EQ(listenerUid("", 22), std::nullopt);
}

TEST(ReplyHeader, ReadsTheHeadOnly) {
    const std::string reply = "HTTP/1.1 200 OK\r\nX-Powered-By:  User-server \r\ncontent-length: 11\r\n\r\nx-other: no";
    EXPECT_EQ(replyHeader(reply, "x-powered-by"), "User-server");
    EXPECT_EQ(replyHeader(reply, "Content-Length"), "11");
    EXPECT_EQ(replyHeader(reply, "x-other"), std::nullopt);
    EXPECT_EQ(replyHeader("HTTP/1.0 200 OK\r\nServer: nginx\r\n", "server"), "nginx");
    EXPECT_EQ(replyHeader("garbage", "server"), std::nullopt);
}

TEST(BusAddressSource, NamesTheVariableThatDecided) {
    EXPECT_EQ(busAddressSource("unix:path=/x", "/run/user/5"), "from DBUS_SESSION_BUS_ADDRESS");
    EXPECT_EQ(busAddressSource("", std::nullopt), "from DBUS_SESSION_BUS_ADDRESS");
    EXPECT_EQ(busAddressSource(std::nullopt, "/run/user/5"),
              "from XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS being unset");
    EXPECT_EQ(busAddressSource(std::nullopt, std::nullopt),
              "from the user id, DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR being unset");
}

TEST(Report, OneLineEachAndTheExitStatus) {
    EXPECT_EQ(itemLine(ok("listen port", "9980 is free")), "ok      listen port: 9980 is free\n");
    EXPECT_EQ(itemLine(problem("session bus", "a\nb")), "problem session bus: a\\nb\n");
    EXPECT_EQ(exitStatus({ok("a", ""), ok("b", "")}), 0);
    EXPECT_EQ(exitStatus({ok("a", ""), warning("b", "")}), 1);
    EXPECT_EQ(exitStatus({problem("a", ""), ok("b", "")}), 1);
}

}  // namespace
}  // namespace userserver::check
