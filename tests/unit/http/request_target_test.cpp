// The request target as routes see it. Plain paths take a short way that
// must give what the full parse gives; the table mixes both kinds.

#include <gtest/gtest.h>

#include "http/request_target.hpp"

using namespace userserver::http;

TEST(RequestTarget, PathRawPathAndQuery) {
    struct Case {
        const char* target;
        const char* path;
        const char* rawPath;
        const char* query;
    } cases[] = {
        {"/health", "/health", "/health", ""},
        {"/", "/", "/", ""},
        {"//a/./b/../c", "//a/./b/../c", "//a/./b/../c", ""},
        {"/a-b_c.d~e!$&'()*+,;=:@", "/a-b_c.d~e!$&'()*+,;=:@", "/a-b_c.d~e!$&'()*+,;=:@", ""},
        {"/a%20b", "/a b", "/a%20b", ""},
        {"/caf%C3%A9", "/caf\xc3\xa9", "/caf%C3%A9", ""},
        {"/notify?x=1&y=%41", "/notify", "/notify", "x=1&y=%41"},
        {"/health?", "/health", "/health", ""},
        {"http://host:9980/health?q", "/health", "/health", "q"},
        {"http://host", "/", "/", ""},
    };
    for (const auto& c : cases) {
        RequestTarget t = parseRequestTarget(c.target);
        EXPECT_EQ(t.path, c.path) << c.target;
        EXPECT_EQ(t.rawPath, c.rawPath) << c.target;
        EXPECT_EQ(t.query, c.query) << c.target;
    }
}

TEST(RequestTarget, RefusesWhatIsNoAddressOrNoUtf8) {
    for (const char* target : {"", "/a b", "/a\"b", "/%zz", "/%ff", "/ok?%c3", "health", "/a#b"}) {
        EXPECT_THROW(parseRequestTarget(target), BadRequest) << target;
    }
}
