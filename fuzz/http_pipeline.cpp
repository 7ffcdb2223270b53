// fuzz-sources: src/http/*.cpp src/notify/notify_handler.cpp src/text/*.cpp src/logging/logger.cpp src/logging/task.cpp
// fuzz-sources: src/core/*.cpp
//
// Raw bytes from a client, through the whole HTTP side of the service: the
// listener on loopback, the request parser, the request log, the router,
// /health and /notify with its charset, media-type and JSON reading. Only
// the session bus is left out: a stand-in shows "notifications" at once and
// fails for a few "app" names the way the bus does. Each input is one
// connection that sends the bytes, half-closes, and must see the service
// close its side within a few seconds.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/failure.hpp"
#include "dbus/errors.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "notify/notify_handler.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace userserver;

namespace {

std::uint32_t nextId = 0;

asio::awaitable<std::uint32_t> standIn(text::JsonObject request, http::Request) {
    // Give other connections a turn, as the bus exchange would.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    const text::Json* app = text::findMember(request, "app");
    if (app == nullptr || !app->isString()) throw core::Failure("app is not a String");
    if (app->asString() == "dbus")
        throw dbus::DBusError("org.freedesktop.DBus.Error.ServiceUnknown",
                              "org.freedesktop.DBus.Error.ServiceUnknown: The name is not activatable");
    if (app->asString() == "foreign") throw dbus::ForeignErrorReply("com.example.Refused", "com.example.Refused");
    co_return ++nextId;
}

struct Service {
    asio::io_context io{1};
    std::shared_ptr<http::Server> server;
    tcp::endpoint endpoint;

    Service() {
        server = http::Server::bind(io.get_executor(), "127.0.0.1", 0,
                                    http::servicePipeline(notify::makeNotifyHandler(standIn)));
        endpoint = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server->port());
    }
};

Service* service = nullptr;

asio::awaitable<void> sendAll(std::shared_ptr<tcp::socket> socket, std::string input) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    co_await asio::async_write(*socket, asio::buffer(input), tuple);
    boost::system::error_code ec;
    socket->shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> exchange(std::string input, std::string& replies, bool& done) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    auto executor = co_await asio::this_coro::executor;
    auto socket = std::make_shared<tcp::socket>(executor);
    auto [connectError] = co_await socket->async_connect(service->endpoint, tuple);
    if (connectError) {
        std::fprintf(stderr, "connect: %s\n", connectError.message().c_str());
        std::abort();
    }
    asio::co_spawn(executor, sendAll(socket, std::move(input)), asio::detached);
    char buffer[4096];
    for (;;) {
        auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer), tuple);
        replies.append(buffer, n);
        if (ec) break;
    }
    done = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The request log goes to standard output; nobody reads it here.
    int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0) ::dup2(devNull, 1);
    service = new Service();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string replies;
    bool done = false;
    asio::co_spawn(service->io, exchange(std::string(reinterpret_cast<const char*>(data), size), replies, done),
                   asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            std::fprintf(stderr, "the service kept the connection open for 5 s after the client finished\n");
            std::abort();
        }
        service->io.run_one_for(left);
    }
    // Let the server side of the connection wind down before the next input.
    service->io.poll();
    if (!replies.empty() && replies.rfind("HTTP/1.", 0) != 0) {
        std::fprintf(stderr, "reply does not start with a status line\n");
        std::abort();
    }
    return 0;
}
