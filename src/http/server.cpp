#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/use_tuple.hpp"
#include "logging/task.hpp"

namespace userserver::http {

using tcp = asio::ip::tcp;
using boost::system::error_code;

using core::useTuple;

Server::Server(asio::any_io_executor executor, asio::io_context::executor_type ioExecutor, Handler handler,
               ServerLimits limits)
    : executor_(executor),
      ioExecutor_(ioExecutor),
      acceptor_(executor),
      handler_(std::move(handler)),
      limits_(limits),
      bodyBudget_(limits.bodyBudgetBytes),
      epollSet_(executor) {}

Server::~Server() {
    while (!arrivals_.empty()) drop(arrivals_.front());
}

// The list owns its arrivals: taking one out of it ends it.
void Server::forget(Arrival& arrival) {
    epollSet_.forget(arrival.fd);
    arrivals_.erase_and_dispose(arrivals_.iterator_to(arrival), std::default_delete<Arrival>());
}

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
    // Accepted by the accept loop itself, which must never block.
    if (server->acceptor_.native_non_blocking(true, ec); ec) fail("configure");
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
    while (!arrivals_.empty()) drop(arrivals_.front());
    for (auto& connection : connections_)
        if (force || !connection.busy()) connection.close();
    co_return;
}

// Accepts what the listener has, a batch at a time, then waits on the loop
// for more.
asio::awaitable<void> Server::acceptLoop() {
    auto self = shared_from_this();
    asio::steady_timer backoff(executor_);
    std::size_t accepted = 0;
    while (!closed_) {
        const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            arrive(fd);
            // A flood of clients must not keep the loop from what it serves.
            if (++accepted % 64 == 0) co_await asio::post(executor_, asio::use_awaitable);
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, useTuple);
            if (closed_ || ec == asio::error::operation_aborted) co_return;
            if (!ec) continue;
        } else if (error == EINTR || error == ECONNABORTED || error == EPROTO) {
            continue;  // that client is gone; the next may be there
        } else if ((error == EMFILE || error == ENFILE) && closeIdleConnections(32) > 0) {
            // Out of descriptors: as nginx does, the connections that have
            // waited longest for a request make room, so that a new client
            // (a health check) is served.
            continue;
        }
        // With none to give up, or out of buffers, the pending connection
        // stays queued; pause so the loop does not spin, then go on serving.
        backoff.expires_after(std::chrono::milliseconds(100));
        co_await backoff.async_wait(useTuple);
    }
}

// A connection just accepted. Most clients send their request with the
// handshake's last step or right after it: a look now saves them the wait
// in the set.
void Server::arrive(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK);
    if (n > 0) {
        open(fd);
        return;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        ::close(fd);  // gone before it said anything
        return;
    }
    auto arrival = std::make_unique<Arrival>(*this, fd, std::chrono::steady_clock::now() + limits_.headerTimeout);
    if (!epollSet_.add(fd, EPOLLIN | EPOLLRDHUP, arrival.get())) {
        open(fd);  // to wait on the loop like any connection
        return;
    }
    arrivals_.push_back(*arrival.release());
    startWatchdog();
}

// Its first byte, or its close, came.
void Arrival::onEvents(std::uint32_t /*events*/) { server_.admit(*this); }

void Server::admit(Arrival& arrival) {
    const int fd = arrival.fd;
    forget(arrival);
    open(fd);
}

// Closes a connection that never said anything.
void Server::drop(Arrival& arrival) {
    const int fd = arrival.fd;
    forget(arrival);
    ::close(fd);
}

// The connection proper, served from its first request on.
void Server::open(int fd) {
    Connection::Socket socket(ioExecutor_);
    error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    auto connection = std::make_shared<Connection>(shared_from_this(), std::move(socket));
    connections_.push_back(*connection);
    startWatchdog();
    Connection::spawn(connection);
}

void Server::startWatchdog() {
    if (watchdogRunning_) return;
    watchdogRunning_ = true;
    logging::spawn(executor_, "HTTP watchdog", watchdog());
}

// Closes up to `most` idle connections, those whose wait for a request
// began first, whether they have had one before or not; how many it
// closed. One accepted a moment ago has not had the time to send anything:
// closing it would only make room for the next one like it.
std::size_t Server::closeIdleConnections(std::size_t most) {
    const auto waitingSince = std::chrono::steady_clock::now() - std::chrono::milliseconds(100);
    auto waitedEnough = [&](std::chrono::steady_clock::time_point deadline) {
        return deadline - limits_.headerTimeout <= waitingSince;
    };
    std::vector<Connection*> idle;
    for (auto& connection : connections_)
        if (connection.idle() && waitedEnough(connection.deadline())) idle.push_back(&connection);
    const auto sorted = static_cast<std::ptrdiff_t>(std::min(most, idle.size()));
    std::partial_sort(idle.begin(), idle.begin() + sorted, idle.end(),
                      [](const Connection* a, const Connection* b) { return a->deadline() < b->deadline(); });
    // The arrivals are in the order of their deadlines already.
    std::size_t closed = 0;
    auto next = idle.begin();
    for (; closed < most; ++closed) {
        Arrival* arrival =
            !arrivals_.empty() && waitedEnough(arrivals_.front().deadline) ? &arrivals_.front() : nullptr;
        Connection* connection = next != idle.begin() + sorted ? *next : nullptr;
        if (arrival != nullptr && (connection == nullptr || arrival->deadline <= connection->deadline())) {
            drop(*arrival);
        } else if (connection != nullptr) {
            connection->close();
            ++next;
        } else {
            break;
        }
    }
    return closed;
}

// Once a second, closes the sockets whose read or write is overdue; the
// connection then sees its operation aborted and ends, and tells the count
// of client faults that is due. Runs only while there are connections or
// such an episode, so an idle service does not wake up.
asio::awaitable<void> Server::watchdog() {
    auto self = shared_from_this();
    struct Stopped {
        bool& running;
        ~Stopped() { running = false; }
    } stopped{watchdogRunning_};
    asio::steady_timer tick(executor_);
    while (!closed_ && (!connections_.empty() || !arrivals_.empty() || clientFaults_.open())) {
        tick.expires_after(std::chrono::seconds(1));
        co_await tick.async_wait(useTuple);
        const auto now = std::chrono::steady_clock::now();
        clientFaults_.tick(now);
        for (auto& connection : connections_)
            if (connection.overdue(now)) connection.close();
        while (!arrivals_.empty() && arrivals_.front().deadline < now) drop(arrivals_.front());
    }
}

}  // namespace userserver::http
