// The listener on a loopback port with handlers that misbehave: what the
// client gets, and what reaches standard output and standard error.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "core/output.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

using namespace userserver;
using namespace userserver::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

class Failing : public core::Failure {
public:
    using Failure::Failure;
};

// Sends the raw request and reads until the server closes the connection.
asio::awaitable<std::string> exchange(unsigned short port, std::string raw) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(raw), asio::use_awaitable);
    // Collects whatever arrives before the close. A request that left the connection open would
    // keep the read, and so send(), waiting.
    std::string reply;
    // Read to the end; the server's close ends the read, which is expected.
    co_await asio::async_read(socket, asio::dynamic_buffer(reply), asio::as_tuple(asio::use_awaitable));
    co_return reply;
}

// Client and server share one single-threaded event loop. It is declared before the server, so it
// is destroyed after it.
struct Listener : ::testing::Test {
    asio::io_context io{1};
    std::shared_ptr<Server> server;

    // Port 0 lets the system pick a free port, which send() then asks the server for; serve()
    // therefore has to come first.
    void serve(Handler handler) { server = Server::bind(io.get_executor(), "127.0.0.1", 0, std::move(handler)); }

    std::string send(std::string raw) {
        auto future = asio::co_spawn(io, exchange(server->port(), std::move(raw)), asio::use_future);
        // Waits for the exchange alone, since the listener stays on the loop and a plain run()
        // might not return. Each round handles at most one event.
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            io.run_one_for(std::chrono::seconds(5));
        return future.get();
    }
};

}  // namespace

TEST_F(Listener, AFailingHandlerGives500AndReportsOnBothStreams) {
    serve(logRequests([](Request) -> asio::awaitable<Reply> {
        throw Failing("the handler broke");
        co_return Reply{};
    }));
    // The output queue writes a pipe or a terminal through a description of
    // its own, which the capture does not replace: it is told.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    core::processOutput().redirected();
    std::string reply = send("GET /boom?q=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    core::processOutput().flush();
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    core::processOutput().redirected();

    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 500 Internal Server Error");
    EXPECT_NE(reply.find("\r\ncontent-type: text/plain\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\ncontent-length: 21\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nInternal Server Error")) << reply;

    EXPECT_TRUE(out.starts_with("[ERROR] ")) << out;
    EXPECT_NE(out.find("\tGET\t/boom?q=1\nthe handler broke\n#0 "), std::string::npos) << out;
    EXPECT_EQ(out.find("[500]"), std::string::npos) << "no request-log line for a failed handler";

    EXPECT_TRUE(err.starts_with("ERROR - ")) << err;
    EXPECT_NE(err.find("\nGET /boom?q=1\nError thrown by handler.\nthe handler broke\n#0 "), std::string::npos) << err;
}

TEST_F(Listener, BodyLimitIsCheckedBeforeAndWhileReading) {
    serve([](Request request) -> asio::awaitable<Reply> {
        Reply reply;
        try {
            reply.body = std::to_string((co_await request.readBody()).size());
        } catch (const BodyTooLarge&) {
            reply.status = 413;
        }
        co_return reply;
    });
    auto status = [](const std::string& reply) { return reply.substr(0, reply.find("\r\n")); };
    // Only the header is sent, with none of the 2000000 bytes it declares, so the refusal has to
    // come from the declared length. No close is asked for either: send() returns because the
    // server ends the connection itself.
    EXPECT_EQ(status(send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n")),
              "HTTP/1.1 413 Payload Too Large");
    std::string chunk(64 * 1024, 'a');
    std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Twenty chunks of hexadecimal 10000, or 65536 bytes, make 1310720 bytes. No total is declared
    // up front, so the limit can only be noticed while the chunks are being read.
    for (int i = 0; i < 20; ++i) chunked += "10000\r\n" + chunk + "\r\n";
    chunked += "0\r\n\r\n";
    EXPECT_EQ(status(send(chunked)), "HTTP/1.1 413 Payload Too Large");
    // A body within the limit reaches the handler whole: it answers with the size it read, 5 for
    // "hello".
    std::string ok = send("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_TRUE(ok.ends_with("\r\n\r\n5")) << ok;
}

TEST_F(Listener, BindRefusesAPortOutsideTheRangeAndAPortInUse) {
    // 65535 is the highest port number, so these two values lie just outside the range at either
    // end. No handler is needed where binding fails.
    EXPECT_THROW(Server::bind(io.get_executor(), "0.0.0.0", 65536, nullptr), core::Failure);
    EXPECT_THROW(Server::bind(io.get_executor(), "0.0.0.0", -1, nullptr), core::Failure);
    serve([](Request) -> asio::awaitable<Reply> { co_return Reply{}; });
    try {
        // The fixture's server still holds this port, so the second bind must fail, and the
        // failure's text has to carry the system's own reason.
        Server::bind(io.get_executor(), "127.0.0.1", server->port(), nullptr);
        FAIL() << "bound a port in use";
    } catch (const core::Failure& e) {
        EXPECT_NE(e.text().find("Address already in use"), std::string::npos) << e.text();
    }
}
