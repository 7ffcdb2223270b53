#pragma once
// The HTTP/1.1 listener on Beast: one coroutine per connection that reads a
// request, runs it through the pipeline, writes the reply with the service's
// default headers, and repeats while the connection is kept alive.

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/message.hpp"

namespace userserver::http {

struct ServerLimits {
    // From the end of one request (or the accept) until the whole next
    // request head is in; covers idle keep-alive connections and clients
    // that send their headers slowly.
    std::chrono::seconds headerTimeout{30};
    // Receiving a body, and sending a reply.
    std::chrono::seconds bodyTimeout{60};
    std::chrono::seconds writeTimeout{30};
    // The request line and headers together.
    std::uint32_t maxHeaderBytes = 16 * 1024;
};

class Server : public std::enable_shared_from_this<Server> {
public:
    // Binds a listening socket on the IPv4 address and port and serves every
    // request through the handler. Throws core::Failure when it cannot bind.
    static std::shared_ptr<Server> bind(asio::any_io_executor executor, const std::string& address,
                                        std::int64_t port, Handler handler, ServerLimits limits = {});

    std::string address() const;
    unsigned short port() const;

    // Stops accepting and drops idle connections; with force, connections
    // with a request in progress are dropped too.
    asio::awaitable<void> close(bool force);

    ~Server();

    struct Connection;  // one accepted socket

private:
    Server(asio::any_io_executor executor, Handler handler, ServerLimits limits);
    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
    asio::awaitable<void> watchdog();

    asio::any_io_executor executor_;
    asio::ip::tcp::acceptor acceptor_;
    Handler handler_;
    ServerLimits limits_;
    std::list<std::weak_ptr<Connection>> connections_;
    bool closed_ = false;
    bool draining_ = false;
    bool watchdogRunning_ = false;
};

}  // namespace userserver::http
