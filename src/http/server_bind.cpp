// Binding the listener to its address, and closing it.

#include <cstring>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "core/failure.hpp"
#include "http/server.hpp"
#include "logging/logger.hpp"
#include "logging/task.hpp"

namespace userserver::http {

using tcp = asio::ip::tcp;
using boost::system::error_code;

std::shared_ptr<Server> Server::bind(asio::any_io_executor executor, const std::string& address, std::int64_t port,
                                     Handler handler, ServerLimits limits, Clock& clock) {
    if (port < 0 || port > 65535)
        throw core::Failure("Invalid port " + std::to_string(port) + ": must be between 0 and 65535");
    const auto* ioExecutor = executor.target<asio::io_context::executor_type>();
    if (ioExecutor == nullptr) throw core::Failure("The listener needs the executor of an io_context");
    std::shared_ptr<Server> server(new Server(executor, *ioExecutor, std::move(handler), limits, clock));
    error_code ec;
    auto ip = asio::ip::make_address_v4(address, ec);
    if (ec) throw core::Failure("Invalid address " + address + ": " + ec.message());
    tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    auto fail = [&](std::string_view what) {
        throw core::Failure("Failed to " + std::string(what) + " " + address + ":" + std::to_string(port) + ": " +
                            ec.message() + " (errno = " + std::to_string(ec.value()) + ")");
    };
    if (server->acceptor_.open(endpoint.protocol(), ec); ec) fail("open a socket for");
    if (server->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec); ec) fail("configure");
    if (server->acceptor_.bind(endpoint, ec); ec) fail("bind");
    if (server->acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec) fail("listen on");
    // Accepted by the accept loop itself, which must never block.
    if (server->acceptor_.native_non_blocking(true, ec); ec) fail("configure");
    if (const int error = server->epollSet_.openError()) {
        logging::log().severe("The listener could not make its epoll set: " + std::string(std::strerror(error)) +
                              " (errno = " + std::to_string(error) +
                              "); connections wait for their requests on the loop, and a client that hangs up "
                              "while its request is handled is seen only when its reply is written");
    }
    logging::spawnRestarting(
        executor, "HTTP accept loop", [server] { return server->acceptLoop(); }, std::chrono::seconds(1));
    return server;
}

std::string Server::address() const {
    error_code ec;
    auto endpoint = acceptor_.local_endpoint(ec);
    return ec ? std::string("0.0.0.0") : endpoint.address().to_string();
}

unsigned short Server::port() const {
    error_code ec;
    auto endpoint = acceptor_.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

asio::awaitable<void> Server::close(bool force) {
    closed_ = true;
    error_code ec;
    acceptor_.close(ec);
    while (Arrival* arrival = firstDue()) drop(*arrival);
    for (auto& connection : queues_.all)
        if (force || !connection.busy()) connection.close();
    co_return;
}

}  // namespace userserver::http
