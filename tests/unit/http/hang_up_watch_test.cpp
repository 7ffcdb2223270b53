// The hang-up watch on a real loopback connection: whatever the order of the
// client's bytes, its close and the watch's arming, a hang-up is reported
// exactly while the watch is armed, and bytes alone never count as one.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "http/hang_up_watch.hpp"

using namespace userserver::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct Pair {
    asio::io_context& io;
    tcp::socket server{io};
    tcp::socket client{io};

    explicit Pair(asio::io_context& io) : io(io) {
        tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
};

// What the client does, step by step, with the watch's own steps between.
enum class Step { arm, disarm, send, close, reset, halfClose, settle };

struct Case {
    const char* name;
    std::vector<Step> steps;
    bool reported;
};

// Waits until the server's side of the connection shows `events` (what the
// client did last), then runs every handler that is ready: the watch has
// then seen all there is to see.
void run(asio::io_context& io, int fd, short events) {
    if (events != 0) {
        pollfd look{fd, events, 0};
        ::poll(&look, 1, 10'000);  // a bound only against hanging
    }
    io.restart();
    while (io.poll() > 0) {
    }
}

}  // namespace

TEST(HangUpWatch, TableOfOrders) {
    using enum Step;
    const std::vector<Case> cases = {
        {"close after arming", {arm, close, settle}, true},
        {"close before arming", {close, settle, arm, settle}, true},
        {"close at once with the arming", {arm, close}, true},
        {"half-close", {arm, halfClose, settle}, true},
        {"reset", {arm, reset, settle}, true},
        {"a pipelined byte, then close", {arm, send, settle, close, settle}, true},
        {"a pipelined byte, then reset", {arm, send, settle, reset, settle}, true},
        {"a pipelined byte before arming, then close", {send, settle, arm, settle, close, settle}, true},
        {"only pipelined bytes", {arm, send, settle, send, settle}, false},
        {"close while disarmed", {arm, disarm, close, settle}, false},
        {"close seen after the handler finished", {arm, close, disarm, settle}, false},
        {"close between handlers, reported to the next", {arm, disarm, close, settle, arm, settle}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io(1);
        EpollSet watcher(io.get_executor());
        Pair pair(io);
        HangUpWatch watch(watcher, pair.server.native_handle());
        int cancellations = 0;
        watch.slot().assign([&](asio::cancellation_type type) {
            EXPECT_EQ(type, asio::cancellation_type::terminal);
            ++cancellations;
        });
        const int fd = pair.server.native_handle();
        short shown = 0;  // what the server's side shows once the client's last step arrived
        for (Step step : c.steps) {
            switch (step) {
                case arm: watch.arm(); break;
                case disarm: watch.disarm(); break;
                case send:
                    asio::write(pair.client, asio::buffer(std::string("G")));
                    shown = POLLIN;
                    break;
                case close:
                    pair.client.close();
                    shown = POLLRDHUP;
                    break;
                case reset:
                    pair.client.set_option(asio::socket_base::linger(true, 0));
                    pair.client.close();
                    shown = POLLRDHUP;
                    break;
                case halfClose:
                    pair.client.shutdown(tcp::socket::shutdown_send);
                    shown = POLLRDHUP;
                    break;
                case settle: run(io, fd, shown); break;
            }
        }
        run(io, fd, shown);
        EXPECT_EQ(watch.hungUp(), c.reported);
        EXPECT_EQ(cancellations, c.reported ? 1 : 0);
        watch.release();
    }
}

// Once released (the connection closes its socket next), arming does
// nothing: the descriptor's number may already be another connection's.
TEST(HangUpWatch, ReleasedWatchIsNeverArmedAgain) {
    asio::io_context io(1);
    EpollSet watcher(io.get_executor());
    Pair pair(io);
    HangUpWatch watch(watcher, pair.server.native_handle());
    watch.release();
    pair.client.close();
    run(io, pair.server.native_handle(), POLLRDHUP);
    watch.arm();
    run(io, 0, 0);
    EXPECT_FALSE(watch.armed());
    EXPECT_FALSE(watch.hungUp());
}

// Many watches on one set: each close reaches its own watch only, also when
// more closes come at once than one look at the set takes.
TEST(HangUpWatch, ManyWatchesOneSet) {
    asio::io_context io(1);
    EpollSet watcher(io.get_executor());
    constexpr int count = 150;
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<std::unique_ptr<HangUpWatch>> watches;
    for (int i = 0; i < count; ++i) {
        pairs.push_back(std::make_unique<Pair>(io));
        watches.push_back(std::make_unique<HangUpWatch>(watcher, pairs.back()->server.native_handle()));
        watches.back()->arm();
    }
    for (int i = 0; i < count; i += 2) pairs[i]->client.close();
    for (int i = 0; i < count; i += 2) run(io, pairs[i]->server.native_handle(), POLLRDHUP);
    for (int i = 0; i < count; ++i) EXPECT_EQ(watches[i]->hungUp(), i % 2 == 0) << i;
}
