// The /notify handler with a stand-in sender: requests from web pages never
// reach the sender, and a sender that never completes cannot collect more
// than the limit of waiting calls.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/failure.hpp"
#include "http/fault_report.hpp"
#include "logging/logger.hpp"
#include "notify/field_error.hpp"
#include "notify/notify_handler.hpp"
#include "text/ascii.hpp"

using namespace userserver;
namespace asio = boost::asio;

namespace {

const std::string goodBody = R"({"app":"Mail","icon":"","title":"Hi","body":"There"})";

using Headers = std::vector<std::pair<std::string, std::string>>;

// Looks headers up as the listener does: the first of that name, whatever
// its case.
http::Request::HeaderLookup lookupIn(Headers headers) {
    return [headers = std::move(headers)](std::string_view name) -> std::optional<std::string_view> {
        for (const auto& [key, value] : headers)
            if (text::toLowerAscii(key) == text::toLowerAscii(name)) return std::string_view(value);
        return std::nullopt;
    };
}

std::vector<logging::LogRecord>& records() {
    static std::vector<logging::LogRecord> seen;
    static bool listening = false;
    if (!listening) {
        listening = true;
        logging::Logger::onRootRecord([](const logging::LogRecord& r) { seen.push_back(r); });
    }
    return seen;
}

// One request in progress: the request, whether its body was read, and its
// reply once there is one.
struct Exchange {
    http::Request request;
    bool bodyRead = false;
    std::optional<http::Reply> reply;

    Exchange(Headers headers, std::string body)
        : request(
              "POST", "/notify", "/notify", "",
              [this, body]() -> asio::awaitable<std::string> {
                  bodyRead = true;
                  co_return body;
              },
              lookupIn(std::move(headers))) {}
};

struct NotifyHandler : ::testing::Test {
    asio::io_context io{1};
    std::deque<Exchange> exchanges;
    int sent = 0;
    // The calls of the stand-in that waits until a test lets it go.
    std::vector<std::shared_ptr<asio::steady_timer>> waiting;

    void SetUp() override { records().clear(); }

    // A sender that shows the notification at once.
    notify::NotificationSender prompt() {
        return [this](text::JsonObject, http::Request) -> asio::awaitable<std::uint32_t> {
            co_return static_cast<std::uint32_t>(++sent);
        };
    }

    // A sender whose calls wait like those to a notification service that
    // has stopped answering.
    notify::NotificationSender stuck() {
        return [this](text::JsonObject, http::Request) -> asio::awaitable<std::uint32_t> {
            ++sent;
            auto timer = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
            waiting.push_back(timer);
            boost::system::error_code ignored;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            co_return 7;
        };
    }

    Exchange& start(const http::Handler& handler, Headers headers = {}, std::string body = goodBody) {
        Exchange& exchange = exchanges.emplace_back(std::move(headers), std::move(body));
        asio::co_spawn(io, handler(exchange.request), [&exchange](std::exception_ptr failure, http::Reply reply) {
            if (!failure) exchange.reply = std::move(reply);
        });
        io.restart();
        io.poll();
        return exchange;
    }

    void releaseAll() {
        for (auto& timer : waiting) timer->cancel();
        waiting.clear();
        io.restart();
        io.poll();
    }
};

std::vector<std::string> messages(logging::Level level) {
    std::vector<std::string> out;
    for (const auto& r : records())
        if (r.level.value == level.value) out.push_back(r.message);
    return out;
}

}  // namespace

TEST_F(NotifyHandler, RequestsFromWebPagesAreRefusedUnread) {
    auto handler = notify::makeNotifyHandler(prompt());
    struct Case {
        Headers headers;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {{}, 200},
        {{{"Sec-Fetch-Site", "none"}}, 200},
        {{{"sec-fetch-site", "NONE"}}, 200},
        {{{"Origin", "http://127.0.0.1:8000"}}, 403},
        {{{"origin", "null"}}, 403},
        {{{"Origin", ""}}, 403},
        {{{"Origin", "http://127.0.0.1:8000"}, {"Sec-Fetch-Site", "none"}}, 403},
        {{{"Sec-Fetch-Site", "cross-site"}}, 403},
        {{{"Sec-Fetch-Site", "same-site"}}, 403},
        {{{"Sec-Fetch-Site", "same-origin"}}, 403},
        {{{"Sec-Fetch-Site", ""}}, 403},
    };
    for (const auto& c : cases) {
        int before = sent;
        Exchange& exchange = start(handler, c.headers, c.status == 403 ? "not even JSON" : goodBody);
        ASSERT_TRUE(exchange.reply);
        std::string shown = c.headers.empty() ? "no headers" : c.headers[0].first + ": " + c.headers[0].second;
        EXPECT_EQ(exchange.reply->status, c.status) << shown;
        if (c.status == 403) {
            EXPECT_FALSE(exchange.bodyRead) << shown;
            EXPECT_EQ(sent, before) << shown;
            EXPECT_EQ(*exchange.reply->header("content-type"), "application/json");
            EXPECT_TRUE(exchange.reply->body.starts_with(R"({"detail":"Requests from web pages are not accepted)"))
                << exchange.reply->body;
        }
    }
    EXPECT_TRUE(records().empty());
}

TEST_F(NotifyHandler, CallsInFlightAreBoundedAndTheEpisodeLoggedOnce) {
    constexpr std::size_t limit = 4;
    auto handler = notify::makeNotifyHandler(stuck(), limit);
    for (std::size_t i = 0; i < limit; ++i) EXPECT_FALSE(start(handler).reply);
    EXPECT_EQ(sent, static_cast<int>(limit));

    for (int i = 0; i < 3; ++i) {
        Exchange& refused = start(handler);
        ASSERT_TRUE(refused.reply);
        EXPECT_EQ(refused.reply->status, 503u);
        EXPECT_FALSE(refused.bodyRead);
        ASSERT_NE(refused.reply->header("retry-after"), nullptr);
        EXPECT_EQ(*refused.reply->header("retry-after"), std::to_string(notify::busyRetryAfterSeconds));
        EXPECT_TRUE(refused.reply->body.starts_with(R"({"detail":"Too many notifications wait)"))
            << refused.reply->body;
    }
    EXPECT_EQ(sent, static_cast<int>(limit));
    EXPECT_EQ(messages(logging::SEVERE).size(), 1u);
    EXPECT_TRUE(messages(logging::INFO).empty());

    releaseAll();
    for (std::size_t i = 0; i < limit; ++i) {
        ASSERT_TRUE(exchanges[i].reply);
        EXPECT_EQ(exchanges[i].reply->status, 200u);
    }
    ASSERT_EQ(messages(logging::INFO).size(), 1u);
    EXPECT_TRUE(messages(logging::INFO)[0].starts_with("The notification service answers again"));

    // A new episode is logged anew.
    for (std::size_t i = 0; i < limit; ++i) start(handler);
    EXPECT_EQ(start(handler).reply->status, 503u);
    EXPECT_EQ(messages(logging::SEVERE).size(), 2u);
    releaseAll();
}

// A place is given back however the call ends, and requests that never get
// as far as the bus (refused, unreadable) take none.
TEST_F(NotifyHandler, FailedAndRefusedRequestsHoldNoPlace) {
    auto failing = [this](text::JsonObject, http::Request) -> asio::awaitable<std::uint32_t> {
        ++sent;
        throw core::Failure("the bus is gone");
        co_return 0;
    };
    auto handler = notify::makeNotifyHandler(failing, 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(start(handler).reply->status, 500u);
    EXPECT_EQ(start(handler, {}, "[]").reply->status, 422u);
    EXPECT_EQ(start(handler, {{"Origin", "null"}}).reply->status, 403u);
    EXPECT_EQ(sent, 3);

    auto waiting = notify::makeNotifyHandler(stuck(), 1);
    EXPECT_EQ(start(waiting, {}, "{").reply->status, 422u);
    EXPECT_FALSE(start(waiting).reply);
    EXPECT_EQ(start(waiting).reply->status, 503u);
    // The gate belongs to one handler: another one is not held up.
    EXPECT_EQ(start(notify::makeNotifyHandler(prompt(), 1)).reply->status, 200u);
    releaseAll();
}

// The handler hands the object over: it arrives whole, and what the sender
// holds is the only copy.
TEST_F(NotifyHandler, TheSenderGetsTheObject) {
    text::JsonObject got;
    auto keeping = [&](text::JsonObject object, http::Request) -> asio::awaitable<std::uint32_t> {
        got = std::move(object);
        co_return 1;
    };
    auto handler = notify::makeNotifyHandler(keeping);
    Exchange& exchange = start(handler, {{"content-type", "text/plain; charset=latin1"}}, "{\"app\":\"\xe9\",\"n\":1}");
    ASSERT_TRUE(exchange.reply);
    EXPECT_EQ(exchange.reply->body, R"({"ok":true,"notification_id":1})");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].second.asString(), "\xc3\xa9");
}

// Faults a client can repeat at will are recorded for the first few of an
// episode, which the request's listener counts, and the rest get the same
// reply without a record: a client that leaves within its body, and a fault
// of the request object that the sender's episode counted (it comes
// wrapped, and is answered as itself).
TEST_F(NotifyHandler, RepeatedClientFaultsAreRecordedForTheFirstFewOnly) {
    auto handler = notify::makeNotifyHandler(prompt());
    const std::string lost = "Failed to receive the request body: partial message";
    http::ClientFaults listener(http::Clock::steady());
    for (std::uint32_t i = 0; i < http::RequestFault::inFull + 5; ++i) {
        http::Request request(
            "POST", "/notify", "/notify", "",
            [&lost]() -> asio::awaitable<std::string> {
                throw http::BodyLost(lost);
                co_return std::string();
            },
            {}, &listener);
        std::optional<http::Reply> reply;
        asio::co_spawn(io, handler(request), [&reply](std::exception_ptr, http::Reply r) { reply = std::move(r); });
        io.restart();
        io.poll();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 500u);
        EXPECT_EQ(reply->body, R"({"detail":"Internal error: )" + lost + R"("})");
    }
    const auto severe = messages(logging::SEVERE);
    ASSERT_EQ(severe.size(), http::RequestFault::inFull);
    EXPECT_EQ(severe[0], "my /notify failed " + lost);
    EXPECT_EQ(sent, 0);

    records().clear();
    auto counted = [](text::JsonObject, http::Request) -> asio::awaitable<std::uint32_t> {
        throw notify::CountedFault(std::make_exception_ptr(notify::FieldTypeError("app", "null", "String")));
        co_return 0;
    };
    Exchange& exchange = start(notify::makeNotifyHandler(counted));
    ASSERT_TRUE(exchange.reply);
    EXPECT_EQ(exchange.reply->status, 500u);
    EXPECT_EQ(exchange.reply->body, R"({"detail":"Internal error: Field 'app' has type null, expected type String"})");
    EXPECT_TRUE(records().empty());
}
