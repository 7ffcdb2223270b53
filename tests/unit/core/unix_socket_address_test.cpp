#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "core/unix_socket_address.hpp"

using userserver::core::unixSocketAddress;

TEST(UnixSocketAddress, FitsUpToTheLastByteOfSunPath) {
    constexpr std::size_t room = sizeof(sockaddr_un::sun_path);
    struct Case {
        std::size_t size;
        bool abstract;
        bool fits;
    };
    // A path keeps one byte for its terminating NUL, an abstract name one
    // for its leading NUL.
    for (const Case& c : {Case{room - 1, false, true}, Case{room, false, false}, Case{room - 1, true, true},
                          Case{room, true, false}, Case{0, true, true}}) {
        const std::string name(c.size, 'n');
        const auto address = unixSocketAddress(name, c.abstract);
        ASSERT_EQ(address.has_value(), c.fits) << c.size << (c.abstract ? " abstract" : " path");
        if (!address) continue;
        const std::size_t start = c.abstract ? 1 : 0;
        EXPECT_EQ(address->address.sun_family, AF_UNIX);
        EXPECT_EQ(address->length, offsetof(sockaddr_un, sun_path) + start + c.size);
        if (c.abstract) {
            EXPECT_EQ(address->address.sun_path[0], '\0');
        }
        EXPECT_EQ(std::string(address->address.sun_path + start, c.size), name);
    }
}
