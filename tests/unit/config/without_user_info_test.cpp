#include <gtest/gtest.h>

#include "config/app_config.hpp"

using userserver::config::withoutUserInfo;

TEST(WithoutUserInfo, NoReadingOfTheTextKeepsThePassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:s3cret@host:9990/x", "http://host:9990/x"},
        {"http://user@host", "http://host"},
        {"http://host", "http://host"},
        {"", ""},
        // Raw delimiters in the password.
        {"http://user:p/ss@host/path", "http://host/path"},
        {"http://user:p?ss@host", "http://host"},
        {"http://user:p#ss@host/x?y", "http://host/x?y"},
        {"http://user:p@ss@host", "http://host"},
        {"http://user:p@ss/x@host/y", "http://host/y"},
        {"http://user:/s3cret@host", "http://host"},
        // A scheme in capitals, with and without the "http://" put in front.
        {"HTTP://alice:s3cret@host", "HTTP://host"},
        {"http://HTTP://alice:s3cret@host/addClient", "http://host/addClient"},
        {"http://http://u:p@h", "http://h"},
        // No scheme at all: the authority is the start.
        {"alice:s3cret@relay:3128", "relay:3128"},
        {"alice:p/ss@relay:3128/x", "relay:3128/x"},
        // An "@" that only a path, query or fragment can hold stays.
        {"http://host/a@b", "http://host/a@b"},
        {"http://host:9990/a@b", "http://host:9990/a@b"},
        {"http://host?a=b@c", "http://host?a=b@c"},
        {"http://host#a@b", "http://host#a@b"},
        {"http://[::1]:80/a@b", "http://[::1]:80/a@b"},
        {"http://user:pw@host/a@b", "http://b"},  // could be a password "pw@host/a": left out too
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(withoutUserInfo(in), out) << in;
}
