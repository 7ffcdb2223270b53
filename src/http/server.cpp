#include "http/server.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/task.hpp"

namespace userserver::http {

using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

Server::Server(asio::any_io_executor executor, asio::io_context::executor_type ioExecutor, Handler handler,
               ServerLimits limits)
    : executor_(executor),
      ioExecutor_(ioExecutor),
      acceptor_(executor),
      handler_(std::move(handler)),
      limits_(limits),
      bodyBudget_(limits.bodyBudgetBytes),
      hangUpWatcher_(executor) {}

Server::~Server() = default;

std::shared_ptr<Server> Server::bind(asio::any_io_executor executor, const std::string& address, std::int64_t port,
                                     Handler handler, ServerLimits limits) {
    if (port < 0 || port > 65535)
        throw core::Failure("Invalid port " + std::to_string(port) + ": must be between 0 and 65535");
    const auto* ioExecutor = executor.target<asio::io_context::executor_type>();
    if (ioExecutor == nullptr) throw core::Failure("The listener needs the executor of an io_context");
    std::shared_ptr<Server> server(new Server(executor, *ioExecutor, std::move(handler), limits));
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
    for (auto& connection : connections_)
        if (force || !connection.busy()) connection.close();
    co_return;
}

asio::awaitable<void> Server::acceptLoop() {
    auto self = shared_from_this();
    asio::steady_timer backoff(executor_);
    while (!closed_) {
        auto [ec, socket] = co_await acceptor_.async_accept(ioExecutor_, useTuple);
        if (ec) {
            if (closed_ || ec == asio::error::operation_aborted) co_return;
            // Out of descriptors: as nginx does, the connections that have
            // waited longest for a next request make room, so that a new
            // client (a health check) is served. With none to give up, or
            // out of buffers, the pending connection stays queued; pause so
            // the loop does not spin, then go on serving.
            const bool outOfDescriptors =
                ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
            if (outOfDescriptors && closeIdleConnections(32) > 0) continue;
            backoff.expires_after(std::chrono::milliseconds(100));
            co_await backoff.async_wait(useTuple);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto connection = std::make_shared<Connection>(self, std::move(socket));
        connections_.push_back(*connection);
        if (!watchdogRunning_) {
            watchdogRunning_ = true;
            logging::spawn(executor_, "HTTP watchdog", watchdog());
        }
        Connection::start(connection);
    }
}

// Closes up to `most` idle connections, those whose wait for a next request
// began first; how many it closed. One accepted a moment ago has not had the
// time to send anything: closing it would only make room for the next one
// like it.
std::size_t Server::closeIdleConnections(std::size_t most) {
    const auto waitingSince = std::chrono::steady_clock::now() - std::chrono::milliseconds(100);
    std::vector<Connection*> idle;
    for (auto& connection : connections_)
        if (connection.idle() && connection.deadline() - limits_.headerTimeout <= waitingSince)
            idle.push_back(&connection);
    const std::size_t count = std::min(most, idle.size());
    std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count), idle.end(),
                      [](const Connection* a, const Connection* b) { return a->deadline() < b->deadline(); });
    for (std::size_t i = 0; i < count; ++i) idle[i]->close();
    return count;
}

// Once a second, closes the sockets whose read or write is overdue; the
// connection then sees its operation aborted and ends. Runs only while
// there are connections, so an idle service does not wake up.
asio::awaitable<void> Server::watchdog() {
    auto self = shared_from_this();
    struct Stopped {
        bool& running;
        ~Stopped() { running = false; }
    } stopped{watchdogRunning_};
    asio::steady_timer tick(executor_);
    while (!closed_ && !connections_.empty()) {
        tick.expires_after(std::chrono::seconds(1));
        co_await tick.async_wait(useTuple);
        const auto now = std::chrono::steady_clock::now();
        for (auto& connection : connections_)
            if (connection.overdue(now)) connection.close();
    }
}

}  // namespace userserver::http
