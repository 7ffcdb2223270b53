/*
 * Checks how requests are matched to handlers, how JSON replies are labelled and how a request-log
 * line is laid out. The routing cases go through one helper that builds a request, runs the
 * router's coroutine to its end on a private event loop and hands back the finished reply. No
 * socket is involved in any of this.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/health.hpp"
#include "http/router.hpp"

using namespace userserver;
using namespace userserver::http;
namespace asio = boost::asio;

namespace {

Reply route(const Router& router, std::string method, std::string path) {
    asio::io_context io;
    Request request(method, path, path, "", {}, nullptr);
    auto future = asio::co_spawn(io, router.handle(request), asio::use_future);
    // The loop must run before the future is read: nothing else drives the coroutine, so get()
    // would block forever.
    io.run();
    return future.get();
}

asio::awaitable<Reply> named(std::string name) {
    Reply r;
    r.body = std::move(name);
    co_return r;
}

}  // namespace

TEST(Router, MethodIgnoresCaseAndPathMatchesExactly) {
    Router router;
    router.get("/health", healthHandler);
    router.post("/notify", [](Request) { return named("notify"); });
    // Two registrations make three entries, because get() also adds a HEAD entry, placed ahead of
    // the GET one.
    ASSERT_EQ(router.entries().size(), 3u);
    EXPECT_EQ(router.entries()[0].method, "HEAD");
    EXPECT_EQ(router.entries()[1].method, "GET");

    struct Case {
        const char* method;
        const char* path;
        unsigned status;
        const char* body;
    } cases[] = {
        {"GET", "/health", 200, R"({"ok":true})"},
        {"get", "/health", 200, R"({"ok":true})"},
        {"HEAD", "/health", 200, ""},
        {"POST", "/notify", 200, "notify"},
        {"GET", "/health/", 404, "Route not found"},
        {"GET", "/HEALTH", 404, "Route not found"},
        {"POST", "/health", 404, "Route not found"},
        {"GET", "/notify", 404, "Route not found"},
        {"PUT", "/health", 404, "Route not found"},
    };
    for (const auto& c : cases) {
        Reply r = route(router, c.method, c.path);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    }
    Reply head = route(router, "HEAD", "/health");
    // The HEAD body is empty, yet the declared length is that of the GET body: {"ok":true} has 11
    // bytes.
    EXPECT_EQ(head.declaredLength, 11u);
    ASSERT_NE(head.header("content-type"), nullptr);
    EXPECT_EQ(*head.header("content-type"), "application/json");
    EXPECT_EQ(route(router, "GET", "/nope").header("content-type"), nullptr);
}

TEST(JsonReplies, CharsetOnlyWhenTheBodyIsNotAscii) {
    EXPECT_EQ(*jsonReply(200, {{"ok", true}}).header("content-type"), "application/json");
    Reply r = jsonReply(500, {{"detail", "DBus error: Grüße"}});
    EXPECT_EQ(*r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, R"({"detail":"DBus error: Grüße"})");
}

TEST(RequestLog, LineLayout) {
    setenv("TZ", "UTC", 1);
    tzset();
    auto start = std::chrono::system_clock::time_point(std::chrono::microseconds(1741944413LL * 1'000'000 + 589'000));
    EXPECT_EQ(requestLogLine(start, std::chrono::microseconds(1250), "GET", 200, "/health"),
              "2025-03-14T09:26:53.589  0:00:00.001250 GET     [200] /health\n");
    // Values too wide for their column push the rest along instead of being cut: 100 hours takes
    // three digits, and OPTIONSX still keeps a space before the bracket.
    EXPECT_EQ(requestLogLine(start, std::chrono::hours(100), "OPTIONSX", 404, "/a?b=1"),
              "2025-03-14T09:26:53.589 100:00:00.000000 OPTIONSX [404] /a?b=1\n");
}
