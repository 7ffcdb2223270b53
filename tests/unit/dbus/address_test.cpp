#include <gtest/gtest.h>

#include "core/failure.hpp"
#include "dbus/address.hpp"

namespace userserver::dbus {
namespace {

using Properties = std::vector<std::pair<std::string, std::string>>;

struct ParseCase {
    std::string text;
    std::string transport;
    Properties properties;
};

TEST(BusAddress, ParsesTransportAndUnescapedProperties) {
    const ParseCase cases[] = {
        {"unix:path=/run/user/1000/bus", "unix", {{"path", "/run/user/1000/bus"}}},
        {"unix:path=/tmp/a%20b", "unix", {{"path", "/tmp/a b"}}},
        {"unix:abstract=bus1", "unix", {{"abstract", "bus1"}}},
        {"unix:", "unix", {}},
        // No alternatives: the semicolon belongs to the value.
        {"unix:path=/a;unix:path=/b", "unix", {{"path", "/a;unix:path=/b"}}},
        {"tcp:host=127.0.0.1,port=4000,family=ipv4",
         "tcp",
         {{"host", "127.0.0.1"}, {"port", "4000"}, {"family", "ipv4"}}},
        {"unix:path=/tmp/x,guid=0123456789abcdef0123456789ABCDEF",
         "unix",
         {{"path", "/tmp/x"}, {"guid", "0123456789abcdef0123456789ABCDEF"}}},
        {"unix:path=%2f%2F%C3%a9", "unix", {{"path", "//\xC3\xA9"}}},
        {"unix:path=a=b", "unix", {{"path", "a=b"}}},
        {"unix:path=", "unix", {{"path", ""}}},
        {":x=1", "", {{"x", "1"}}},
        {"weird:a=1", "weird", {{"a", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        BusAddress a = parseBusAddress(c.text);
        EXPECT_EQ(a.transport, c.transport);
        EXPECT_EQ(a.properties, c.properties);
    }
}

TEST(BusAddress, RefusesMalformedTextWithItsMessage) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "Unable to determine transport of D-Bus address: "},
        {"/run/user/1000/bus", "Unable to determine transport of D-Bus address: /run/user/1000/bus"},
        {"unix:path", "Invalid D-Bus address property: path"},
        {"unix:path=/a,", "Invalid D-Bus address property: "},
        {"unix:path=/a,,guid=1", "Invalid D-Bus address property: "},
        {"unix:path=/a%2", "Invalid value in D-Bus address property: path=/a%2"},
        {"unix:path=/a%", "Invalid value in D-Bus address property: path=/a%"},
        {"unix:path=/a%zz", "Invalid value in D-Bus address property: path=/a%zz"},
        {"unix:path=/a%ff", "Invalid value in D-Bus address property: path=/a%ff"},  // not UTF-8
        {"unix:path=/a\xff", "Invalid value in D-Bus address property: path=/a\xff"},
        {"unix:path=/a,path=/b", "D-Bus address conatins duplicate key 'path'"},
        // Each piece is checked in turn: the bad value comes first here.
        {"unix:path=%zz,path=/b", "Invalid value in D-Bus address property: path=%zz"},
        {"unix:path=/a,path=%zz", "Invalid value in D-Bus address property: path=%zz"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        try {
            parseBusAddress(text);
            ADD_FAILURE() << "no failure";
        } catch (const core::FormatError& e) {
            EXPECT_EQ(e.text(), message);
        }
    }
}

TEST(BusAddress, DisplayTextEscapesWhatNeedsIt) {
    EXPECT_EQ(parseBusAddress("unix:path=/tmp/a%20b,guid=12").displayText(), "unix:path=/tmp/a%20b,guid=12");
    EXPECT_EQ(parseBusAddress("unix:").displayText(), "unix:");
    EXPECT_EQ(parseBusAddress("unix:path=/a;b=%c3%a9").displayText(), "unix:path=/a%3bb%3d%c3%a9");
    BusAddress a = parseBusAddress("tcp:host=::1,port=1");
    EXPECT_EQ(parseBusAddress(a.displayText()), a);
}

TEST(SessionBusAddress, ComesFromTheEnvironmentInOrder) {
    using O = std::optional<std::string>;
    EXPECT_EQ(sessionBusAddressText(O("unix:abstract=x"), O("/tmp/u"), 1000), "unix:abstract=x");
    EXPECT_EQ(sessionBusAddressText(O(""), O("/tmp/u"), 1000), "");
    EXPECT_EQ(sessionBusAddressText(std::nullopt, O("/tmp/u"), 1000), "unix:path=/tmp/u/bus");
    EXPECT_EQ(sessionBusAddressText(std::nullopt, O(""), 1000), "unix:path=/bus");
    EXPECT_EQ(sessionBusAddressText(std::nullopt, std::nullopt, 1000), "unix:path=/run/user/1000/bus");
}

}  // namespace
}  // namespace userserver::dbus
