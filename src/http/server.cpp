#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/use_tuple.hpp"
#include "http/head_scan.hpp"
#include "logging/task.hpp"

namespace userserver::http {

using tcp = asio::ip::tcp;
using boost::system::error_code;

using core::useTuple;

Server::Server(asio::any_io_executor executor, asio::io_context::executor_type ioExecutor, Handler handler,
               ServerLimits limits, Clock& clock)
    : ConnectionHost(executor, std::move(handler), limits, clock, queues_),
      executor_(executor),
      ioExecutor_(ioExecutor),
      acceptor_(executor) {}

Server::~Server() {
    while (Arrival* arrival = firstDue()) drop(*arrival);
}

// The list owns its arrivals: taking one out of it ends it, and the next
// one made may take its place in memory: it is no longer the newest head.
void Server::forget(Arrival& arrival) {
    if (!handBacks_.empty()) handBacks_.erase(arrival.fd);
    if (newestHead_ == &arrival) newestHead_ = nullptr;
    headHolds(arrival.head.size(), 0, &arrival);
    epollSet_.forget(arrival.fd);
    Arrivals& list = arrival.parked ? parked_ : arrivals_;
    list.erase_and_dispose(list.iterator_to(arrival), std::default_delete<Arrival>());
}

Arrival* Server::firstDue() {
    Arrival* arrival = arrivals_.empty() ? nullptr : &*arrivals_.begin();
    if (!parked_.empty() && (arrival == nullptr || parked_.begin()->deadline < arrival->deadline))
        arrival = &*parked_.begin();
    return arrival;
}

// Accepts what the listener has, a batch at a time, then waits on the loop
// for more.
asio::awaitable<void> Server::acceptLoop() {
    auto self = shared_from_this();
    std::size_t accepted = 0;
    while (!closed_) {
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        const int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&from), &fromSize,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            arrive(fd, from.sin_addr.s_addr);
            // A flood of clients must not keep the loop from what it serves.
            if (++accepted % ServerLimits::acceptBatch == 0) co_await asio::post(executor_, asio::use_awaitable);
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, useTuple);
            if (closed_ || ec == asio::error::operation_aborted) co_return;
            if (!ec) continue;
        } else if (error == EINTR || error == ECONNABORTED || error == EPROTO) {
            continue;  // that client is gone; the next may be there
        } else if ((error == EMFILE || error == ENFILE) && shed(ServerLimits::evictBatch) > 0) {
            // Out of descriptors: the connections that made the least
            // progress make room, so that a new client (a health check) is
            // served.
            continue;
        }
        // With none to give up, or out of buffers, the pending connection
        // stays queued; pause so the loop does not spin, then go on serving.
        co_await clock_.sleep(ServerLimits::acceptPause);
    }
}

namespace {

// A head that comes this fast is no slow client's.
constexpr std::size_t headPiece = ServerLimits::headPiece;

// The head is in, or what has come of it can already be refused (a bare LF,
// which the connection refuses at once).
bool headIsWhole(std::string_view bytes, std::size_t from) { return scanHead(bytes, from) != HeadScan::Incomplete; }

}  // namespace

// A connection just accepted. Most clients send their request with the
// handshake's last step or right after it: a look now saves them the wait
// in the set.
void Server::arrive(int fd, Peer peer) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const auto since = clock_.now();
    const auto deadline = since + limits_.headerTimeout;
    char bytes[headPiece];
    const std::size_t window = std::min(sizeof bytes, bufferBytes());
    const ssize_t n = ::recv(fd, bytes, window, 0);
    if (n > 0) {
        const std::string_view head(bytes, static_cast<std::size_t>(n));
        if (headIsWhole(head, 0) || head.size() == window || !wait(fd, peer, since, deadline, head))
            open(fd, peer, since, deadline, head);
        return;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        ::close(fd);  // gone before it said anything
        return;
    }
    if (!wait(fd, peer, since, deadline, {})) open(fd, peer, since, deadline, {});  // to wait on the loop
}

// Puts the connection into the waiting set, in the order of the deadlines.
// The arrival in the waiting set; null when the set would not take it.
Arrival* Server::wait(int fd, Peer peer, Clock::time_point since, Clock::time_point deadline, std::string_view head,
                      bool parked, bool watched) {
    auto arrival = std::make_unique<Arrival>(*this, fd, peer, since, deadline, parked);
    arrival->head = head;
    constexpr std::uint32_t events = EPOLLIN | EPOLLRDHUP;
    if (!(watched ? epollSet_.rearm(fd, events, arrival.get()) : epollSet_.add(fd, events, arrival.get())))
        return nullptr;
    headHolds(0, head.size(), arrival.get());
    (parked ? parked_ : arrivals_).insert(*arrival);
    startWatchdog();
    return arrival.release();
}

// More of its head, or its close, came.
void Arrival::onEvents(std::uint32_t /*events*/) { server_.hear(*this); }

void Server::hear(Arrival& arrival) {
    if (auto it = handBacks_.empty() ? handBacks_.end() : handBacks_.find(arrival.fd); it != handBacks_.end()) {
        it->second.heard = true;  // heard again once what its connection read is in (handBack)
        return;
    }
    char bytes[headPiece];
    // No more than the connection's buffer takes with what is held, which is
    // less than a head's limit (it is admitted once it reaches it).
    const std::size_t window = std::min(sizeof bytes, bufferBytes() - arrival.head.size());
    const ssize_t n = ::recv(arrival.fd, bytes, window, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (!epollSet_.rearm(arrival.fd, EPOLLIN | EPOLLRDHUP, &arrival)) admit(arrival, {});
        return;
    }
    if (n < 0 || (n == 0 && arrival.head.empty())) {
        drop(arrival);  // gone; what it began is not worth a reply
        return;
    }
    const std::string_view piece(bytes, static_cast<std::size_t>(n));
    // The connection sees the close too, and answers a head cut short.
    if (n == 0) {
        admit(arrival, {});
    } else if (arrival.head.empty() && (headIsWhole(piece, 0) || piece.size() == window)) {
        admit(arrival, piece);
    } else {
        if (headGrows(arrival, piece) || !epollSet_.rearm(arrival.fd, EPOLLIN | EPOLLRDHUP, &arrival))
            admit(arrival, {});
    }
}

bool Server::headGrows(Arrival& arrival, std::string_view piece) {
    const std::size_t from = arrival.head.size();
    arrival.head += piece;
    headHolds(from, arrival.head.size(), &arrival);
    return headIsWhole(arrival.head, from) || arrival.head.size() >= limits_.maxHeaderBytes;
}

// The connection proper, with what the arrival holds and then `more`; none
// when the head came whole too late, between two turns of the watchdog.
void Server::admit(Arrival& arrival, std::string_view more) {
    if (arrival.deadline < clock_.now()) {
        drop(arrival);
        return;
    }
    const int fd = arrival.fd;
    const Peer peer = arrival.peer;
    const auto since = arrival.since;
    const auto deadline = arrival.deadline;
    headHolds(arrival.head.size(), 0, &arrival);
    std::string head = std::move(arrival.head);
    arrival.head.clear();  // a moved-from string need not be empty, and forget() counts it off again
    head += more;
    forget(arrival);
    open(fd, peer, since, deadline, head);
}

// Closes a connection that never sent a whole head.
void Server::drop(Arrival& arrival) {
    const int fd = arrival.fd;
    forget(arrival);
    ::close(fd);
}

// Asio's reactor keeps the state of each socket it watches in a pool that it
// never shrinks, and makes a state when the pool has none free. Made one at a
// time, each lands between a connection's buffer and coroutine frames, and
// pins their pages after the connection is parked: thousands of parked
// connections kept their memory that way. So the states are made ahead, a
// batch at a time, for descriptors that are closed at once; the pool then
// gives them to the connections that come.
void Server::makeReactorStates() {
    constexpr std::size_t batch = ServerLimits::reactorStateBatch;
    std::vector<asio::posix::stream_descriptor> made;
    made.reserve(batch);
    for (std::size_t i = 0; i < batch; ++i) {
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) break;  // out of descriptors: the connection makes its own
        error_code ec;
        made.emplace_back(ioExecutor_).assign(fd, ec);
        if (ec) {
            made.pop_back();
            ::close(fd);
            break;
        }
    }
    reactorStates_ += made.size();
}

// The connection proper, served from its first request on. co_spawn starts
// the coroutine inside Connection::start (Boost 1.81): a first request whose
// bytes are in is served, up to its reply or its first wait, before open()
// returns to the accept, the set's event or the watchdog that called it.
// The watchdog starts after it, when the connection is in the list it
// watches: started with none to watch, it would end at once.
void Server::open(int fd, Peer peer, Clock::time_point since, Clock::time_point deadline, std::string_view head) {
    if (live_ >= reactorStates_) makeReactorStates();
    Connection::Socket socket(ioExecutor_);
    error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    Connection::start(std::static_pointer_cast<ConnectionHost>(shared_from_this()), std::move(socket), peer, since,
                      deadline, head);
    startWatchdog();
}

// The descriptor is in the waiting set before the connection lets it go.
bool Server::park(Connection& connection) {
    const int fd = connection.descriptor();
    Arrival* arrival = closed_ ? nullptr
                               : wait(fd, connection.peer(), connection.since(), connection.deadline(), {}, true,
                                      connection.watched());
    if (arrival == nullptr) return false;
    handBacks_[fd] = {&connection, arrival};
    connection.parked();
    return true;
}

// A read of the connection's next request, done before the watchdog parked
// it and resumed after: its bytes, taken from the socket, begin the
// arrival's head. A descriptor is one arrival's while it is open, and a
// connection parks once: the entry found is that arrival's, unless it is
// gone (closed, its descriptor perhaps another's now) with the entry.
void Server::handBack(int fd, const void* from, std::string_view bytes) {
    auto it = handBacks_.find(fd);
    if (it == handBacks_.end() || it->second.from != from) return;
    const HandBack back = it->second;
    handBacks_.erase(it);
    Arrival& arrival = *back.arrival;
    // It heard nothing meanwhile: the bytes are the first of its head.
    if (!bytes.empty() && headGrows(arrival, bytes)) {
        admit(arrival, {});
        return;
    }
    if (back.heard) hear(arrival);
}

void Server::startWatchdog() {
    if (watchdogRunning_) return;
    watchdogRunning_ = true;
    logging::spawn(executor_, "HTTP watchdog", watchdog());
}

// Each tick: tells the count of client faults that is due; expires the
// connections whose read or write is overdue (a body being read for a
// handler is cut and answered 408, any other connection is closed, and its
// coroutine sees its operation aborted); parks the kept-alive connections
// that waited parkAfter for a next request; closes the arrivals past their
// deadline; and gives the heap's free pages back after many parks, or once
// the connections held have fallen by many. Runs
// only while there are connections or such an episode, so an idle service
// does not wake up.
asio::awaitable<void> Server::watchdog() {
    auto self = shared_from_this();
    struct Stopped {
        bool& running;
        ~Stopped() { running = false; }
    } stopped{watchdogRunning_};
    bool trim = false;
    // Connections held at most since the heap was last trimmed.
    std::size_t most = 0;
    while (!closed_ && (!queues_.all.empty() || waiting() > 0 || clientFaults_.open())) {
        co_await clock_.sleep(limits_.tick);
        const auto now = clock_.now();
        clientFaults_.tick(now);
        // What connections parked on the last tick held, or those of a
        // flood that has ended, has gone back to the heap between what
        // stays: give the pages back to the system.
        const std::size_t held = live_ + waiting();
        if (trim || held + ServerLimits::trimAfterFall <= most) {
            ::malloc_trim(0);
            most = held;
        }
        most = std::max(most, held);
        // Thousands may expire together, and each one's reply and close
        // runs as its coroutine resumes: in batches, so that the loop serves
        // others between them. One expired is overdue no more, so each batch
        // looks from the start again.
        for (std::size_t expired = ServerLimits::expireBatch; expired == ServerLimits::expireBatch && !closed_;) {
            expired = 0;
            for (auto& connection : queues_.all) {
                if (!connection.overdue(now)) continue;
                connection.expire();
                if (++expired == ServerLimits::expireBatch) break;
            }
            if (expired == ServerLimits::expireBatch) co_await asio::post(executor_, asio::use_awaitable);
        }
        // Those that waited longest first. While the set refuses
        // descriptors (it is full, or the system is out of memory), one
        // connection a turn tries again; the others wait on the loop as
        // before.
        std::size_t parked = 0;
        while (!queues_.keptAlive.empty() && queues_.keptAlive.front().parkable(now - limits_.parkAfter) &&
               park(queues_.keptAlive.front()))
            ++parked;
        trim = parked >= ServerLimits::trimAfterParks;
        // Arrivals that expire, in batches too.
        std::size_t dropped = 0;
        for (Arrival* due = firstDue(); !closed_ && due != nullptr && due->deadline < now; due = firstDue()) {
            drop(*due);
            if (++dropped % ServerLimits::expireBatch == 0) co_await asio::post(executor_, asio::use_awaitable);
        }
    }
    if (most >= ServerLimits::trimAfterFall) ::malloc_trim(0);  // the last of them are gone
}

}  // namespace userserver::http
