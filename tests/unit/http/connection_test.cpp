// A connection whose handler waits: the client's time limit ends with its
// body, a client that leaves cancels the handler, and one that sends its
// next request early does not; a client that leaves after its answer is let
// go. The head time limit from the accept, heads and bodies cut anywhere, and
// the budget of bodies in transit.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <cerrno>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/server.hpp"
#include "logging/logger.hpp"
#include "manual_clock.hpp"

using namespace userserver::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

struct WaitingHandler : ::testing::Test {
    // Outlives the loop, whose coroutines sleep on it.
    ManualClock clock;
    asio::io_context io{1};
    std::shared_ptr<Server> server;
    std::chrono::milliseconds wait{0};
    int reading = 0;
    int cancelled = 0;
    int finished = 0;
    int stalled = 0;

    // The handler reads the body, then waits `wait` as a bus call would;
    // for a body "never", until it is cancelled.
    void serve(ServerLimits limits = {}) {
        server = Server::bind(
            io.get_executor(), "127.0.0.1", 0,
            [this](Request request) { return waitThenAnswer(this, std::move(request)); }, limits, clock);
    }

    static asio::awaitable<Reply> waitThenAnswer(WaitingHandler* self, Request request) {
        Reply reply;
        ++self->reading;
        try {
            reply.body = co_await request.readBody();
        } catch (const BodyBudgetExhausted&) {
            reply.status = 503;
            co_return reply;
        } catch (const BodyStalled& e) {
            ++self->stalled;
            reply.status = 408;
            reply.body = e.text();
            co_return reply;
        }
        const bool due = co_await self->clock.sleepFor(reply.body == "never" ? std::chrono::hours(1) : self->wait);
        ++(due ? self->finished : self->cancelled);
        co_return reply;
    }

    // A client connected to the listener.
    asio::awaitable<tcp::socket> connect() {
        tcp::socket socket(io);
        co_await socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), server->port()}, useTuple);
        // Each piece leaves at once, acknowledged or not.
        socket.set_option(tcp::no_delay(true));
        co_return socket;
    }

    // Sends the bytes; with `leaveAfter`, closes the socket that long after
    // and returns nothing, else reads until the server closes.
    std::string send(std::string raw, std::optional<std::chrono::milliseconds> leaveAfter = std::nullopt) {
        return send(std::vector<std::string>{std::move(raw)}, leaveAfter);
    }

    // The same with the bytes in pieces, a pause (short by default) before
    // each further piece, so that each arrives on its own.
    std::string send(std::vector<std::string> pieces,
                     std::optional<std::chrono::milliseconds> leaveAfter = std::nullopt,
                     std::chrono::milliseconds pause = std::chrono::milliseconds(30)) {
        std::string reply;
        bool done = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                tcp::socket socket = co_await connect();
                for (std::size_t i = 0; i < pieces.size(); ++i) {
                    if (i > 0) co_await clock.sleepFor(pause);
                    co_await asio::async_write(socket, asio::buffer(pieces[i]), useTuple);
                }
                if (leaveAfter) {
                    co_await clock.sleepFor(*leaveAfter);
                } else {
                    co_await asio::async_read(socket, asio::dynamic_buffer(reply), useTuple);
                }
                done = true;
            },
            asio::detached);
        runUntil([&] { return done; });
        return reply;
    }

    template <typename Predicate>
    void runUntil(Predicate predicate, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        clock.runUntil(io, predicate, bound);
    }
};

std::string postOf(const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string post = postOf("hi");

// The messages of the records logged since the vector was last cleared.
std::vector<std::string>& logged() {
    static std::vector<std::string> seen;
    static const bool listening = [] {
        userserver::logging::Logger::onRootRecord(
            [](const userserver::logging::LogRecord& r) { seen.push_back(r.message); });
        return true;
    }();
    EXPECT_TRUE(listening);
    return seen;
}

std::size_t countStarting(const std::vector<std::string>& messages, std::string_view start) {
    return static_cast<std::size_t>(
        std::count_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(start); }));
}

}  // namespace

TEST_F(WaitingHandler, TheBodyTimeLimitEndsWithTheBody) {
    ServerLimits limits;
    limits.bodyStall = std::chrono::seconds(1);
    serve(limits);
    wait = std::chrono::milliseconds(2500);  // past the body limit and a watchdog turn
    std::string reply = send("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nhi")) << reply;
}

TEST_F(WaitingHandler, AClientThatLeavesCancelsTheHandler) {
    serve();
    wait = std::chrono::seconds(30);
    send(post, std::chrono::milliseconds(200));
    runUntil([&] { return cancelled + finished > 0; });
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(finished, 0);
}

TEST_F(WaitingHandler, APipelinedRequestIsNoClose) {
    serve();
    wait = std::chrono::milliseconds(300);
    std::string reply = send(post + "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\nho");
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(finished, 2);
    EXPECT_NE(reply.find("\r\n\r\nhiHTTP/1.1 200 OK\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nho")) << reply;
}

// The watch of the first handler ends with it; the second handler, whose
// request came with the first, is watched afresh and given up when the
// client leaves, once it has the first answer.
TEST_F(WaitingHandler, APipelinedRequestIsWatchedAfresh) {
    serve();
    wait = std::chrono::milliseconds(20);
    bool left = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            tcp::socket socket = co_await connect();
            co_await asio::async_write(socket, asio::buffer(post + postOf("never")), useTuple);
            std::string reply;
            co_await asio::async_read_until(socket, asio::dynamic_buffer(reply), "\r\n\r\nhi", useTuple);
            left = true;
        },
        asio::detached);
    runUntil([&] { return left && cancelled + finished > 1; });
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(cancelled, 1);
}

// The body that came with its head is taken from what was already read; the
// rest, if any, from the socket. Plain and chunked, whole and cut anywhere.
TEST_F(WaitingHandler, TheBodyWithItsHeadOrAfterIt) {
    const std::string plain = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\n\r\n";
    const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::vector<std::vector<std::string>> cases = {
        {plain + "hello"},
        {plain + "he", "llo"},
        {plain, "hello"},
        {chunked + "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n"},
        {chunked + "2\r\nhe\r\n3\r", "\nllo\r\n0\r\n\r\n"},
        {chunked, "2\r\nhe\r\n", "3\r\nllo\r\n0\r\n\r\n"},
    };
    serve();
    for (const auto& pieces : cases) {
        std::string reply = send(pieces);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << pieces.front() << "\n" << reply;
        EXPECT_TRUE(reply.ends_with("\r\n\r\nhello")) << pieces.front() << "\n" << reply;
    }
    EXPECT_EQ(finished, static_cast<int>(cases.size()));
}

// Once the answer is out, the watch for a leaving client must not stay in
// the way of the next request's read: a client that then closes its side
// sees the server close the connection too.
TEST_F(WaitingHandler, AClientThatLeavesAfterItsAnswerIsLetGo) {
    serve();
    wait = std::chrono::milliseconds(20);
    std::string reply;
    bool answered = false;
    bool closedByServer = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            tcp::socket socket = co_await connect();
            co_await asio::async_write(socket, asio::buffer(post), useTuple);
            auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(reply), "\r\n\r\nhi", useTuple);
            answered = !ec;
            socket.shutdown(tcp::socket::shutdown_send);
            std::string rest;
            auto [end, m] = co_await asio::async_read(socket, asio::dynamic_buffer(rest), useTuple);
            closedByServer = end == asio::error::eof && rest.empty();
        },
        asio::detached);
    runUntil([&] { return closedByServer; });
    EXPECT_TRUE(answered) << reply;
    EXPECT_TRUE(closedByServer);
    EXPECT_EQ(finished, 1);
}

// The head's time limit runs from the accept (or the end of the last
// request), whatever arrives: a client that says nothing, stops within its
// head, or sends its first byte late and the rest past the limit is closed
// by then, and so is a kept-alive one whose next head comes whole too late;
// one that speaks late, but in time, is served.
TEST_F(WaitingHandler, TheHeadTimeLimitRunsFromTheAccept) {
    ServerLimits limits;
    limits.headerTimeout = std::chrono::seconds(1);
    serve(limits);
    using std::chrono::milliseconds;
    struct Case {
        std::string name;
        // Each piece after its pause from the one before.
        std::vector<std::pair<milliseconds, std::string>> pieces;
        int answered;
    };
    const std::string rest = "ET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const std::vector<Case> cases = {
        {"says nothing", {}, 0},
        {"stops within its head", {{milliseconds(0), "GET / HTTP/1.1\r\nHost: x\r\n"}}, 0},
        {"first byte late, the rest past the limit", {{milliseconds(700), "G"}, {milliseconds(700), rest}}, 0},
        {"kept alive, the next head past the limit",
         {{milliseconds(0), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"}, {milliseconds(100), "G"}, {milliseconds(1300), rest}},
         1},
        {"speaks late", {{milliseconds(400), "G" + rest}}, 1},
        {"first byte late, the rest in time", {{milliseconds(300), "G"}, {milliseconds(300), rest}}, 1},
    };
    std::vector<std::optional<std::string>> replies(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                tcp::socket socket = co_await connect();
                for (const auto& [pause, bytes] : cases[i].pieces) {
                    co_await clock.sleepFor(pause);
                    co_await asio::async_write(socket, asio::buffer(bytes), useTuple);
                }
                std::string reply;
                co_await asio::async_read(socket, asio::dynamic_buffer(reply), useTuple);
                replies[i] = reply;
            },
            asio::detached);
    }
    runUntil([&] { return std::all_of(replies.begin(), replies.end(), [](const auto& r) { return r.has_value(); }); });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(replies[i].has_value()) << "still open";
        int answered = 0;
        for (auto at = replies[i]->find("HTTP/1.1 200 OK\r\n"); at != std::string::npos;
             at = replies[i]->find("HTTP/1.1 200 OK\r\n", at + 1))
            ++answered;
        EXPECT_EQ(answered, cases[i].answered) << *replies[i];
    }
}

// A connection kept alive that waits for its next request goes back to the
// listener's waiting set, and is served again when that request comes; one
// that then says nothing is closed when the head's time limit, counted from
// the end of its last request, is over. The same when its hang-up watch
// held the descriptor in the set (the handler waited long enough to be
// watched), whose place the waiting set takes over.
TEST_F(WaitingHandler, AKeptAliveConnectionIsParkedAndServedAgain) {
    ServerLimits limits;
    limits.parkAfter = std::chrono::seconds(0);
    limits.headerTimeout = std::chrono::seconds(3);
    for (const auto handlerWaits : {std::chrono::milliseconds(0), std::chrono::milliseconds(200)}) {
        SCOPED_TRACE("the handler waits " + std::to_string(handlerWaits.count()) + " ms");
        wait = handlerWaits;
        finished = 0;
        serve(limits);
        const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        std::string first, second;
        bool closed = false;
        int parkedBefore = -1;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                tcp::socket socket = co_await connect();
                for (std::string* reply : {&first, &second}) {
                    co_await asio::async_write(socket, asio::buffer(get), useTuple);
                    co_await asio::async_read_until(socket, asio::dynamic_buffer(*reply), "\r\n\r\n", useTuple);
                    // Parked by the watchdog's next turn.
                    while (server->waiting() == 0) co_await clock.sleepFor(std::chrono::milliseconds(20));
                    if (parkedBefore < 0) parkedBefore = static_cast<int>(server->waiting());
                }
                std::string rest;
                auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(rest), useTuple);
                closed = ec == asio::error::eof;
            },
            asio::detached);
        runUntil([&] { return closed; }, std::chrono::seconds(60));
        EXPECT_EQ(parkedBefore, 1);
        EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
        EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second;
        EXPECT_TRUE(closed);
        EXPECT_EQ(finished, 2);
    }
}

// A body that stops arriving is cut (408) once nothing of it has come for
// the stall limit, which counts between its bytes: one that trickles past
// that limit in all is read whole, unless it trickles past the limit of the
// whole body too.
TEST_F(WaitingHandler, ABodyThatStopsArrivingIsCut) {
    ServerLimits limits;
    limits.bodyStall = std::chrono::seconds(2);
    limits.bodyTimeout = std::chrono::seconds(4);
    serve(limits);
    const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\n\r\n";
    const std::string chunkedHead = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Pieces 700 ms apart: 2.8 s in all, never 2 s without a byte.
    std::string trickled = send({head + "h", "e", "l", "l", "o"}, std::nullopt, std::chrono::milliseconds(700));
    EXPECT_TRUE(trickled.starts_with("HTTP/1.1 200 OK\r\n")) << trickled;
    EXPECT_TRUE(trickled.ends_with("\r\n\r\nhello")) << trickled;
    // Never 2 s without a byte, but more than 4 s in all; the client reads
    // once it has sent all but the last bytes.
    const std::string longHead = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n";
    std::string tooSlow =
        send({longHead + "t", "r", "i", "c", "k", "l", "i"}, std::nullopt, std::chrono::milliseconds(700));
    EXPECT_TRUE(tooSlow.starts_with("HTTP/1.1 408 ")) << tooSlow;
    EXPECT_TRUE(tooSlow.ends_with("The request body did not come whole within 4 seconds")) << tooSlow;
    struct Case {
        std::string name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"announced size", head + "he"},
        {"chunked", chunkedHead + "5\r\nhe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = clock.now();
        std::string reply = send(c.bytes);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 408 ")) << reply;
        EXPECT_TRUE(reply.ends_with("nothing of it came for 2 seconds")) << reply;
        EXPECT_NE(reply.find("\r\nconnection: close\r\n"), std::string::npos) << reply;
        EXPECT_GE(clock.now() - started, std::chrono::seconds(2));
    }
}

// A head cut at any byte is read whole; a client that closes at any point
// within it gets nothing and leaves nothing waiting.
TEST_F(WaitingHandler, AHeadSplitAtAnyByteOrClosedThere) {
    const std::vector<std::string> requests = {
        "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "POST /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello",
    };
    serve();
    int expected = 0;
    for (const auto& request : requests) {
        const bool hasBody = request.ends_with("hello");
        for (std::size_t at = 1; at < request.size(); ++at) {
            std::string reply = send({request.substr(0, at), request.substr(at)});
            ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << at << "\n" << reply;
            ASSERT_TRUE(reply.ends_with(hasBody ? "\r\n\r\nhello" : "\r\n\r\n")) << at << "\n" << reply;
            ++expected;
            EXPECT_EQ(send(request.substr(0, at), std::chrono::milliseconds(0)), "");
        }
    }
    // Closes within a head never reach the handler; closes within a body
    // end its read, and it answers (to nobody).
    runUntil([&] { return finished >= expected; });
    EXPECT_GE(finished, expected);
    EXPECT_EQ(cancelled, 0);
}

// A line that ends in a bare LF is refused at once, wherever the head is cut:
// Beast alone would wait for a blank line that never comes.
TEST_F(WaitingHandler, ABareLineFeedIsRefusedHoweverTheHeadIsCut) {
    const std::string head = "GET /x HTTP/1.1\r\nHost: x\nAccept: */*\r\n\r\n";
    serve();
    for (std::size_t at = 0; at < head.size(); ++at) {
        std::vector<std::string> pieces = {head.substr(0, at), head.substr(at)};
        if (at == 0) pieces.erase(pieces.begin());
        std::string reply = send(pieces);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << at << "\n" << reply;
    }
    EXPECT_EQ(finished, 0);
}

// Bodies being received share one budget: a body larger than the whole
// budget is refused before a byte of it is read, one that does not fit
// beside the others when its bytes come (here none ever gives way: it is
// refused once it has waited for room), and the share of one that has been
// received is given back. A body holds what has come of it, not what its
// head announced.
TEST_F(WaitingHandler, BodiesShareOneBudget) {
    ServerLimits limits;
    limits.bodyBudgetBytes = 8;
    limits.giveWayAfter = std::chrono::hours(1);
    limits.bodyMinRate = 0;
    serve(limits);
    auto post = [](std::string body, bool chunked = false) {
        std::string head = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
        if (!chunked) return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return head + "Transfer-Encoding: chunked\r\n\r\n4\r\n" + body.substr(0, 4) + "\r\n" +
               std::to_string(body.size() - 4) + "\r\n" + body.substr(4) + "\r\n0\r\n\r\n";
    };
    EXPECT_TRUE(send(post("12345678")).starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(send(post("123456789")).starts_with("HTTP/1.1 503 "));
    EXPECT_TRUE(send(post("123456789", true)).starts_with("HTTP/1.1 503 "));
    EXPECT_TRUE(send(post("12345678", true)).starts_with("HTTP/1.1 200 OK\r\n"));

    // One body that waits for its rest holds its share from the moment
    // its handler asks for it; another that does not fit beside it is
    // refused; once the first is in, there is room.
    std::string first;
    bool firstDone = false;
    asio::steady_timer refused(io, asio::steady_timer::time_point::max());
    const int before = reading;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            tcp::socket socket = co_await connect();
            co_await asio::async_write(socket, asio::buffer(post("12345").substr(0, post("12345").size() - 1)),
                                       useTuple);
            co_await refused.async_wait(useTuple);
            co_await asio::async_write(socket, asio::buffer(std::string("5")), useTuple);
            co_await asio::async_read(socket, asio::dynamic_buffer(first), useTuple);
            firstDone = true;
        },
        asio::detached);
    runUntil([&] { return reading > before; });
    EXPECT_TRUE(send(post("1234")).starts_with("HTTP/1.1 503 "));
    refused.cancel();
    runUntil([&] { return firstDone; });
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
    EXPECT_TRUE(send(post("12345678")).starts_with("HTTP/1.1 200 OK\r\n"));
}

namespace {

// A client that sends its bytes and reads until the listener closes.
struct Client {
    std::shared_ptr<tcp::socket> socket;
    std::string reply;
    bool ended = false;
};

// The listener may accept one descriptor more than the process holds now,
// no second, while it lives: the client's socket is the one.
struct OneDescriptorLeft {
    rlimit saved{};
    OneDescriptorLeft() {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        int free = 0;
        rlim_t limit = 0;
        for (int fd = 0; free < 2; ++fd) {
            if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF && ++free == 2) limit = static_cast<rlim_t>(fd);
        }
        rlimit lowered = saved;
        lowered.rlim_cur = limit;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~OneDescriptorLeft() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

}  // namespace

// A body whose bytes came and find no room, with none to give way yet (the
// holders are young), waits for the first that may: it is answered once a
// holder stalls or trickles, and that holder gets 503; when none ever may,
// it is refused after the wait's bound. A waiter whose connection is closed
// for descriptors meanwhile ends at once, its client answered 408 alone,
// while the client that took the descriptor gets its own reply.
TEST_F(WaitingHandler, ABodyWaitsForRoomNoLongerThanItsBound) {
    struct Case {
        std::string name;
        bool holdersMayGiveWay;
        bool descriptorsRunOut;
    };
    const std::vector<Case> cases = {
        {"a holder may give way within the bound", true, false},
        {"none ever may", false, false},
        {"its connection is closed meanwhile", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerLimits limits;
        limits.bodyBudgetBytes = 2 * 4096;
        if (!c.holdersMayGiveWay) {
            limits.giveWayAfter = std::chrono::hours(1);
            limits.bodyMinRate = 0;
        }
        serve(limits);
        const int before = reading;
        const int stalledBefore = stalled;
        // Two holders of 4 KiB each, whose last byte is still to come.
        std::vector<Client> clients(3);
        auto start = [&](Client& client, std::string bytes) {
            asio::co_spawn(
                io,
                [&, bytes]() -> asio::awaitable<void> {
                    client.socket = std::make_shared<tcp::socket>(co_await connect());
                    co_await asio::async_write(*client.socket, asio::buffer(bytes), useTuple);
                    co_await asio::async_read(*client.socket, asio::dynamic_buffer(client.reply), useTuple);
                    client.ended = true;
                },
                asio::detached);
        };
        for (int i = 0; i < 2; ++i)
            start(clients[i], "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" + std::string(4095, 'h'));
        runUntil([&] { return reading == before + 2; });
        ASSERT_EQ(reading, before + 2);
        const auto asked = clock.now();
        start(clients[2], postOf("hi").insert(17, "Connection: close\r\n"));
        runUntil([&] { return reading == before + 3; });
        Client probe;
        if (c.descriptorsRunOut) {
            bool later = false;
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    co_await clock.sleepFor(std::chrono::milliseconds(300));  // past evictBodyAfter
                    later = true;
                },
                asio::detached);
            runUntil([&] { return later; });
            OneDescriptorLeft left;
            start(probe, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            runUntil([&] { return probe.ended && clients[2].ended && stalled == stalledBefore + 3; });
            EXPECT_EQ(probe.reply.rfind("HTTP/1.1 "), 0u) << probe.reply;
            EXPECT_TRUE(probe.reply.starts_with("HTTP/1.1 200 OK\r\n")) << probe.reply;
            // Its reader ended with the close, long before the bound.
            EXPECT_EQ(stalled, stalledBefore + 3);
            EXPECT_LT(clock.now() - asked, limits.roomWait);
        } else {
            runUntil([&] { return clients[2].ended; });
        }
        Client& asker = clients[2];
        ASSERT_TRUE(asker.ended);
        EXPECT_EQ(asker.reply.rfind("HTTP/1.1 "), 0u) << "one reply only\n" << asker.reply;
        if (c.descriptorsRunOut) {
            EXPECT_TRUE(asker.reply.starts_with("HTTP/1.1 408 ")) << asker.reply;
        } else if (c.holdersMayGiveWay) {
            EXPECT_TRUE(asker.reply.starts_with("HTTP/1.1 200 OK\r\n")) << asker.reply;
            EXPECT_TRUE(asker.reply.ends_with("\r\n\r\nhi")) << asker.reply;
            EXPECT_GT(clock.now() - asked, std::chrono::milliseconds(0));
            EXPECT_LT(clock.now() - asked, limits.roomWait);
            EXPECT_FALSE(clients[1].ended);
            runUntil([&] { return clients[0].ended; });
            EXPECT_TRUE(clients[0].reply.starts_with("HTTP/1.1 503 ")) << clients[0].reply;
        } else {
            EXPECT_TRUE(asker.reply.starts_with("HTTP/1.1 503 ")) << asker.reply;
            EXPECT_GE(clock.now() - asked, limits.roomWait);
            EXPECT_FALSE(clients[0].ended);
            EXPECT_FALSE(clients[1].ended);
        }
        for (auto& client : clients)
            if (client.socket) client.socket->close();
        server.reset();
        io.poll();
    }
}

TEST_F(WaitingHandler, ABodyHoldsWhatHasComeNotWhatWasAnnounced) {
    ServerLimits limits;
    limits.bodyBudgetBytes = 64 * 1024;
    serve(limits);
    // Four bodies announce nearly the whole budget each and send a byte.
    std::vector<std::shared_ptr<tcp::socket>> announcers;
    const int before = reading;
    for (int i = 0; i < 4; ++i) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto socket = std::make_shared<tcp::socket>(co_await connect());
                announcers.push_back(socket);
                const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\nx";
                co_await asio::async_write(*socket, asio::buffer(head), useTuple);
            },
            asio::detached);
    }
    runUntil([&] { return reading == before + 4; });
    ASSERT_EQ(reading, before + 4);
    const std::string body(30000, 'y');
    std::string reply = send(postOf(body).insert(17, "Connection: close\r\n"));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 200);
    EXPECT_TRUE(reply.ends_with(body));
}

// After its reply the connection reads and drops what the client still
// sends, so that the reply is read rather than lost to a reset: much after
// a well-formed request that was refused, only a little after broken
// framing. Each client goes on to send far more than the socket buffers
// hold, so only a connection that reads it all lets the writes finish.
TEST_F(WaitingHandler, WhatFollowsARefusalIsDroppedWithinItsBound) {
    ServerLimits limits;
    limits.bodyBudgetBytes = 1024;  // a body of 1 MiB is refused with 503, unread
    limits.faultLingerBytes = 64 * 1024;
    serve(limits);
    const std::string more(32 * 1024 * 1024, 'x');
    struct Case {
        std::string name;
        std::string head;
        bool allSent;
    };
    const std::vector<Case> cases = {
        {"refused before its body",
         "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1048576\r\n\r\n", true},
        {"broken chunk framing", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply;
        std::optional<boost::system::error_code> written;
        bool done = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                tcp::socket socket = co_await connect();
                co_await asio::async_write(socket, asio::buffer(c.head), useTuple);
                auto [ec, n] = co_await asio::async_write(socket, asio::buffer(more), useTuple);
                written = ec;
                if (!ec) co_await asio::async_read(socket, asio::dynamic_buffer(reply), useTuple);
                done = true;
            },
            asio::detached);
        runUntil([&] { return done; });
        ASSERT_TRUE(done) << "still open";
        EXPECT_EQ(!*written, c.allSent) << written->message();
        if (c.allSent) {
            EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 ")) << reply;
        }
    }
}

namespace {

// The listener's epoll set refuses every descriptor, as a full set
// (fs.epoll.max_user_watches) or a system out of memory does, while it lives.
struct SetRefuses {
    static int refuseAdds(int set, int operation, int fd, epoll_event* event) {
        if (operation == EPOLL_CTL_ADD) {
            errno = ENOSPC;
            return -1;
        }
        return ::epoll_ctl(set, operation, fd, event);
    }
    SetRefuses() { EpollSet::control = refuseAdds; }
    ~SetRefuses() { EpollSet::control = ::epoll_ctl; }
};

}  // namespace

// A kept-alive connection that the set will not take waits on the loop as
// before: it is served again, /health on a new connection is answered, the
// loop stays idle and memory flat while it waits (it was parked again and
// again, a new connection each time, until the heap ran out).
TEST_F(WaitingHandler, AConnectionTheSetRefusesWaitsOnTheLoop) {
    SetRefuses refusing;
    ServerLimits limits;
    limits.parkAfter = std::chrono::seconds(0);
    serve(limits);
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    tcp::socket socket(io);
    auto exchange = [&](std::string& reply) {
        bool done = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                if (!socket.is_open()) socket = co_await connect();
                co_await asio::async_write(socket, asio::buffer(get), useTuple);
                co_await asio::async_read_until(socket, asio::dynamic_buffer(reply), "\r\n\r\n", useTuple);
                done = true;
            },
            asio::detached);
        runUntil([&] { return done; });
    };
    std::string first, second;
    exchange(first);
    // Two turns of the watchdog, each of which tries to park the connection.
    const auto heapBefore = static_cast<long>(::mallinfo2().uordblks);
    std::size_t handlers = 0;
    for (const auto until = clock.now() + std::chrono::milliseconds(2200); clock.now() < until && clock.advance();)
        handlers += io.poll();
    const long heapGrowth = static_cast<long>(::mallinfo2().uordblks) - heapBefore;
    exchange(second);
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
    EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second;
    EXPECT_LT(handlers, 100u);
    EXPECT_LT(heapGrowth, 1 << 20);
    EXPECT_EQ(server->waiting(), 0u);
    std::string health = send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
}

// Without a set of its own the listener says so, and serves on the loop.
TEST_F(WaitingHandler, AListenerWithoutItsSetSaysSoAndServes) {
    std::vector<std::string>& seen = logged();
    seen.clear();
    EpollSet::create = [](int) {
        errno = EMFILE;
        return -1;
    };
    serve();
    EpollSet::create = ::epoll_create1;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].starts_with("The listener could not make its epoll set: Too many open files")) << seen[0];
    std::string reply = send("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
}

// Empty lines before a request line are ignored, as RFC 9112 asks (a client
// may send a CRLF after a body), a few at most; more get 400.
TEST_F(WaitingHandler, EmptyLinesBeforeARequestLine) {
    serve();
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    struct Case {
        std::string name;
        std::vector<std::string> pieces;
        int answered;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"one", {"\r\n" + get}, 1, false},
        {"three", {"\r\n\r\n\r\n" + get}, 1, false},
        {"cut within the line", {"\r", "\n" + get}, 1, false},
        {"after a body, on a kept-alive connection", {postOf("hi") + "\r\n", get}, 2, false},
        {"four", {"\r\n\r\n\r\n\r\n" + get}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = send(c.pieces);
        int answered = 0;
        for (auto at = reply.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos;
             at = reply.find("HTTP/1.1 200 OK\r\n", at + 1))
            ++answered;
        EXPECT_EQ(answered, c.answered) << reply;
        EXPECT_EQ(reply.starts_with("HTTP/1.1 400 Bad Request\r\n"), c.refused) << reply;
    }
}

// Heads not yet whole share one budget: when a head grows past it, the one
// that has waited longest is closed, never the one that grew; the others
// are served once they come whole.
TEST_F(WaitingHandler, HeadsShareOneBudget) {
    ServerLimits limits;
    limits.headBudgetBytes = 12 * 1024;
    serve(limits);
    const std::string partial = "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(5 * 1024, 'a');
    struct Client {
        std::shared_ptr<tcp::socket> socket;
        std::string reply;
        bool ended = false;
    };
    std::vector<Client> clients(3);
    for (auto& client : clients) {
        bool sent = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                client.socket = std::make_shared<tcp::socket>(co_await connect());
                co_await asio::async_write(*client.socket, asio::buffer(partial), useTuple);
                sent = true;
                co_await asio::async_read(*client.socket, asio::dynamic_buffer(client.reply), useTuple);
                client.ended = true;
            },
            asio::detached);
        runUntil([&] { return sent; });  // one after the other: the first has waited longest
    }
    runUntil([&] { return clients[0].ended; });
    EXPECT_TRUE(clients[0].ended);
    EXPECT_EQ(clients[0].reply, "");
    EXPECT_FALSE(clients[1].ended);
    EXPECT_FALSE(clients[2].ended);
    for (std::size_t i = 1; i < clients.size(); ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                co_await asio::async_write(*clients[i].socket,
                                           asio::buffer(std::string("\r\nConnection: close\r\n\r\n")), useTuple);
            },
            asio::detached);
    }
    runUntil([&] { return clients[1].ended && clients[2].ended; });
    EXPECT_TRUE(clients[1].reply.starts_with("HTTP/1.1 200 OK\r\n")) << clients[1].reply;
    EXPECT_TRUE(clients[2].reply.starts_with("HTTP/1.1 200 OK\r\n")) << clients[2].reply;
}

// The listener's own kinds of client fault count their episodes on its
// clock, on which its watchdog ticks: on a clock far from the system's, a
// flood of broken bodies that goes on is one episode, reported once in
// full, whose count comes once it has been quiet for ten seconds.
TEST_F(WaitingHandler, ClientFaultEpisodesRunOnTheListenersClock) {
    serve();
    auto sleep = [&](std::chrono::seconds d) {
        bool slept = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await clock.sleepFor(d);
                slept = true;
            },
            asio::detached);
        runUntil([&] { return slept; });
    };
    sleep(std::chrono::seconds(100));
    std::vector<std::string>& seen = logged();
    seen.clear();
    const std::string broken = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n";
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(send(broken).starts_with("HTTP/1.1 400 Bad Request\r\n"));
        sleep(std::chrono::seconds(2));
    }
    const std::string counted = "2 more request bodies could not be read for their framing";
    runUntil([&] { return countStarting(seen, counted) > 0; });
    EXPECT_EQ(countStarting(seen, "The body of POST / could not be read: "), 1u);
    EXPECT_EQ(countStarting(seen, counted), 1u);
}

namespace {

std::vector<std::uint64_t> requestFaultCounts;
constexpr RequestFault testFault{[](std::uint64_t count) { requestFaultCounts.push_back(count); }};

}  // namespace

// A fault that a handler finds in a request is counted by the listener that
// got it, on that listener's clock, and its count reported from that
// listener's watchdog: a flood on one listener leaves another's first fault
// reported in full, and its episode ends after ten quiet seconds of the
// listener's clock, however far that is from the system's.
TEST_F(WaitingHandler, RequestFaultsAreCountedByTheListenerThatGotThem) {
    auto handler = [](Request request) -> asio::awaitable<Reply> {
        Reply reply;
        reply.body = request.clientFault(testFault) ? "in full" : "counted";
        co_return reply;
    };
    auto flooded = Server::bind(io.get_executor(), "127.0.0.1", 0, handler, {}, clock);
    auto other = Server::bind(io.get_executor(), "127.0.0.1", 0, handler, {}, clock);
    auto ask = [&](const std::shared_ptr<Server>& to) {
        server = to;
        const std::string reply = send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        return reply.substr(reply.find("\r\n\r\n") + 4);
    };
    bool slept = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await clock.sleepFor(std::chrono::seconds(100));
            slept = true;
        },
        asio::detached);
    runUntil([&] { return slept; });
    requestFaultCounts.clear();
    std::vector<std::string> replies;
    for (std::uint32_t i = 0; i < RequestFault::inFull + 2; ++i) replies.push_back(ask(flooded));
    EXPECT_EQ(std::count(replies.begin(), replies.end(), "in full"), RequestFault::inFull);
    EXPECT_EQ(replies.back(), "counted");
    EXPECT_EQ(ask(other), "in full");
    const auto counted = clock.now();
    runUntil([&] { return !requestFaultCounts.empty(); });
    EXPECT_EQ(requestFaultCounts, (std::vector<std::uint64_t>{2}));
    EXPECT_GE(clock.now() - counted, std::chrono::seconds(10));
    EXPECT_EQ(ask(flooded), "in full");
}

// A next request that its connection read just before the watchdog parked
// it, the read's completion still in the loop's queue, is served: what the
// read took goes to the arrival that the descriptor became. The order is
// made here: the next request is in the socket as the handler wakes on the
// watchdog's tick, and the connection's read of it completes through the
// queue, behind the tick; a sleeper due at the same time, between the two,
// moves the clock on a moment (the loop is late), so the tick finds the
// connection waited long enough to be parked.
TEST_F(WaitingHandler, ARequestReadAsItsConnectionIsParkedIsServed) {
    ServerLimits limits;
    limits.parkAfter = std::chrono::seconds(0);
    int answered = 0;
    auto late = [this]() -> asio::awaitable<void> {
        co_await clock.sleepFor(std::chrono::seconds(2));
        clock.jump(std::chrono::milliseconds(1));
    };
    server = Server::bind(
        io.get_executor(), "127.0.0.1", 0,
        [&](Request request) -> asio::awaitable<Reply> {
            Reply reply;
            reply.body = co_await request.readBody();
            if (answered++ == 0) {
                // Due with this sleep, and woken after it.
                asio::post(io, [&] { asio::co_spawn(io, late(), asio::detached); });
                co_await clock.sleepFor(std::chrono::seconds(2));
            }
            co_return reply;
        },
        limits, clock);
    tcp::socket socket(io);
    bool sent = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            socket = co_await connect();
            co_await asio::async_write(socket, asio::buffer(post), useTuple);
            sent = true;
        },
        asio::detached);
    runUntil([&] { return sent && answered == 1; });
    std::string reply;
    bool closed = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const std::string next = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\nho";
            co_await asio::async_write(socket, asio::buffer(next), useTuple);
            co_await asio::async_read(socket, asio::dynamic_buffer(reply), useTuple);
            closed = true;
        },
        asio::detached);
    runUntil([&] { return closed; });
    EXPECT_EQ(answered, 2);
    EXPECT_NE(reply.find("\r\n\r\nhiHTTP/1.1 200 OK\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nho")) << reply;
}
