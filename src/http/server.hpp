#pragma once
// The HTTP/1.1 listener on Beast: accepts connections and serves each one
// (http/connection.hpp) until it ends or the listener closes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/connection.hpp"
#include "http/message.hpp"

namespace userserver::http {

class Server : public std::enable_shared_from_this<Server> {
public:
    // Binds a listening socket on the IPv4 address and port and serves every
    // request through the handler. Throws core::Failure when it cannot bind.
    static std::shared_ptr<Server> bind(asio::any_io_executor executor, const std::string& address, std::int64_t port,
                                        Handler handler, ServerLimits limits = {});

    std::string address() const;
    unsigned short port() const;

    // Stops accepting and drops idle connections; with force, connections
    // with a request in progress are dropped too.
    asio::awaitable<void> close(bool force);

    ~Server();

private:
    friend class Connection;

    Server(asio::any_io_executor executor, asio::io_context::executor_type ioExecutor, Handler handler,
           ServerLimits limits);
    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> watchdog();
    std::size_t closeIdleConnections(std::size_t most);

    asio::any_io_executor executor_;
    // The same loop's own executor, on which the connections' sockets are.
    asio::io_context::executor_type ioExecutor_;
    asio::ip::tcp::acceptor acceptor_;
    Handler handler_;
    ServerLimits limits_;
    BodyBudget bodyBudget_;
    // Declared before the list: outlives every connection's watch.
    HangUpWatcher hangUpWatcher_;
    ConnectionList connections_;
    bool closed_ = false;
    bool watchdogRunning_ = false;
};

}  // namespace userserver::http
