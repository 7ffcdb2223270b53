#include "http/connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include "core/use_tuple.hpp"
#include "http/exchange.hpp"
#include "http/fault_report.hpp"
#include "http/head_scan.hpp"
#include "http/reply_wire.hpp"
#include "logging/task.hpp"

namespace userserver::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using core::useTuple;

Connection::Connection(std::shared_ptr<ConnectionHost> host, Socket socket, Peer peer, Clock::time_point since,
                       Clock::time_point deadline, std::string_view head)
    : host_(std::move(host)),
      socket_(std::move(socket)),
      peer_(peer),
      buffer_(host_->bufferBytes()),
      since_(since),
      deadline_(deadline),
      phase_(head.empty() ? Phase::BetweenRequests : Phase::WithinHead),
      watch_(host_->epollSet(), socket_.native_handle()) {
    host_->made();
    host_->queues().all.push_back(*this);
    if (!head.empty()) buffer_.commit(asio::buffer_copy(buffer_.prepare(head.size()), asio::buffer(head)));
    queue();
    countHead();
}

Connection::~Connection() {
    host_->headHolds(headBytes_, 0, this);
    host_->ended();
}

void Connection::countHead() {
    const std::size_t holds = phase_ == Phase::WithinHead ? buffer_.size() : 0;
    const std::size_t held = std::exchange(headBytes_, holds);
    if (holds != held) host_->headHolds(held, holds, this);
}

void Connection::enter(Phase next) {
    if (phase_ == Phase::Closed || phase_ == Phase::Parked) return;
    PhaseHook::unlink();
    phase_ = next;
    queue();
    countHead();
}

void Connection::queue() {
    PhaseQueues& queues = host_->queues();
    switch (phase_) {
        case Phase::BetweenRequests: queues.keptAlive.push_back(*this); break;
        case Phase::WithinHead: queues.heads.push_back(*this); break;
        case Phase::ReadingBody: (bodyTrickles() ? queues.tricklingBodies : queues.bodies).push_back(*this); break;
        case Phase::DroppingBody:
        case Phase::Lingering: queues.dropping.push_back(*this); break;
        default: break;
    }
}

// Until its coroutine wakes, a closed connection is in no queue: the
// listener must not count it again as a descriptor it freed.
void Connection::close() {
    if (share_ != nullptr) share_->interrupt(true);
    watch_.release();
    error_code ec;
    socket_.close(ec);
    noDeadline();
    enter(Phase::Closed);
    // Nothing of it is read any more (a read it waits on ends aborted,
    // having read nothing), and its coroutine may wake many turns later.
    buffer_.clear();
    buffer_.shrink_to_fit();
}

void Connection::expire() {
    if (share_ == nullptr) {
        close();
        return;
    }
    cut_ = Cut::Stalled;
    share_->interrupt(false);
    noDeadline();
    error_code ec;
    socket_.cancel(ec);
}

// A body being read is answered here, before the close that frees the
// descriptor: the handler's reply would find the socket closed. It says
// what the handler's reply says, so the request log tells what was sent.
void Connection::evict() {
    if (share_ != nullptr) {
        cut_ = Cut::Evicted;
        const std::string wire = toWire(listenerReply(408), version_, false);
        ::send(socket_.native_handle(), wire.data(), wire.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    close();
}

void Connection::giveWay() {
    error_code ec;
    socket_.cancel(ec);
}

// The read between requests then ends aborted, or, when it was done before
// the park and its completion waits in the loop's queue, resumes with what
// it read, which it hands back (readSome); either way the coroutine ends
// without touching the socket, which is no longer its own.
void Connection::parked() {
    parkedFd_ = socket_.native_handle();
    watch_.handOver();
    error_code ec;
    socket_.release(ec);  // fails only for a socket that is not open, which this one is
    noDeadline();
    enter(Phase::Parked);
}

void Connection::start(std::shared_ptr<ConnectionHost> host, Socket socket, Peer peer, Clock::time_point since,
                       Clock::time_point deadline, std::string_view head) {
    auto connection = std::make_shared<Connection>(std::move(host), std::move(socket), peer, since, deadline, head);
    auto executor = connection->socket_.get_executor();
    // The completion handler holds the connection too: the signal that the
    // coroutine's cancellation slot points into must outlive the coroutine.
    asio::co_spawn(
        executor, serve(connection),
        asio::bind_cancellation_slot(connection->watch_.slot(), [connection](const std::exception_ptr& failure) {
            if (failure) logging::logTaskFailure("HTTP connection", failure);
        }));
}

asio::awaitable<void> Connection::serve(std::shared_ptr<Connection> connection) {
    const ConnectionHost& listener = *connection->host_;
    // A hang-up cancels what the handler waits on; what the handler does
    // after that (closing, answering) must still run.
    co_await asio::this_coro::throw_if_cancelled(false);
    try {
        // Between requests the connection waits here, in this small frame,
        // for the first bytes of the next one, until it is parked; the
        // header time limit runs from the accept, then from the end of the
        // last request.
        auto then = Exchange::Then::Close;
        do {
            if (connection->buffer_.size() == 0) {
                const error_code ec = co_await connection->readSome(Wait::BetweenRequests);
                if (connection->phase_ == Phase::Parked) co_return;
                if (ec) break;
            }
            // The phase follows the exchange's steps: the head, then the
            // handler and the reply; once the exchange is over, what the
            // buffer holds is the start of a next head, if anything.
            const auto exchange = std::make_shared<Exchange>(connection);
            if (const error_code failure = co_await exchange->readHead()) {
                then = co_await exchange->refuseHead(failure);
            } else {
                connection->enter(Phase::Handling);
                then = co_await exchange->handle();
                connection->enter(Phase::WithinHead);
            }
            connection->expiresAfter(connection->limits().headerTimeout);
        } while (then == Exchange::Then::NextRequest && !listener.closed());
        const auto& limits = connection->limits();
        if (then == Exchange::Then::Linger && !listener.closed()) co_await connection->linger(limits.lingerBytes);
        if (then == Exchange::Then::LingerAfterFault && !listener.closed())
            co_await connection->linger(limits.faultLingerBytes);
    } catch (const boost::system::system_error& e) {
        if (!isNetworkError(e.code()) && !listener.closed())
            reportError("Asynchronous error", e.what(), core::currentStackTrace());
    } catch (const std::exception& e) {
        if (!listener.closed()) reportError("Asynchronous error", core::textOf(e), core::stackTraceOf(e));
    }
    error_code ec;
    connection->socket_.shutdown(tcp::socket::shutdown_send, ec);
    connection->close();
}

// Adds what the socket holds to the buffer. Asio tries the read at once
// and waits on the loop only when the socket has nothing, without arming
// the socket anew (a readiness wait would).
asio::awaitable<error_code> Connection::readSome(Wait wait) {
    const std::size_t size = beast::read_size(buffer_, 65536);
    if (size == 0) co_return bhttp::error::buffer_overflow;
    // A body's read stays in the body's phase.
    if (wait != Wait::WithinBody) enter(wait == Wait::BetweenRequests ? Phase::BetweenRequests : Phase::WithinHead);
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(size), useTuple);
    // Closed (evicted, expired) after its read was done and before it
    // resumed: the read reports success, but nothing of it is served.
    if (phase_ == Phase::Closed) co_return asio::error::operation_aborted;
    buffer_.commit(n);
    // Parked meanwhile: what it read is the start of the next head.
    if (phase_ == Phase::Parked) {
        const auto read = buffer_.data();
        host_->handBack(std::exchange(parkedFd_, -1), this, {static_cast<const char*>(read.data()), read.size()});
        co_return asio::error::operation_aborted;
    }
    if (phase_ == Phase::BetweenRequests) enter(Phase::WithinHead);
    if (phase_ == Phase::WithinHead) countHead();
    if (wait == Wait::WithinBody && n > 0) progressed(n);
    co_return ec;
}

namespace {

char firstByte(const beast::flat_buffer& buffer) { return *static_cast<const char*>(buffer.data().data()); }

// Empty lines before a request line are dropped, as RFC 9112 (2.2) asks of
// a server: some clients send a CRLF after a body. A few at most; false
// after more. A CR alone waits for what follows it.
bool skipEmptyLines(beast::flat_buffer& buffer, std::size_t& skipped) {
    while (buffer.size() >= 2 && firstByte(buffer) == '\r' &&
           static_cast<const char*>(buffer.data().data())[1] == '\n') {
        if (++skipped > ServerLimits::emptyLinesBefore) return false;
        buffer.consume(2);
    }
    return true;
}

// Where bytes that are dropped land. Shared: what lands there is never
// read, so connections may write over each other's.
std::array<char, 64 * 1024> discarded;

}  // namespace

// The head of each request is read here, beside the reads it waits on and
// the phase it is read in; the exchange's parser takes it, and the exchange
// handles the request once it is in (exchange.cpp). readHead() is no
// coroutine of its own, a frame less for each request: it sets the
// parser's limits as it is called, and feed() reads.
asio::awaitable<error_code> Connection::Exchange::readHead() {
    parser_.header_limit(connection_->limits().maxHeaderBytes);
    parser_.body_limit(boost::none);  // the body has limits of its own
    return feed(Until::HeadDone);
}

asio::awaitable<Connection::Exchange::Then> Connection::Exchange::refuseHead(error_code ec) {
    // A head the listener closed (its budget, or descriptors ran out) is
    // no fault of the client's, and nobody reads a reply to it.
    if (isNetworkError(ec) || connection_->host_->closed() || connection_->phase_ == Phase::Closed)
        co_return Then::Close;
    if (ec == bhttp::error::header_limit) {
        co_await refuse(listenerReply(431));
    } else {
        connection_->host_->clientFaults().unparsable("Bad request: " + ec.message(), core::currentStackTrace());
        co_await refuse(listenerReply(400));
    }
    co_return Then::LingerAfterFault;
}

// Feeds the parser from the buffer, reading more as it needs more, until it
// has the whole head or the whole (chunked) message. The outcomes are
// Beast's: end_of_stream when the peer closes before a head begins,
// partial_message when it closes within one, buffer_overflow when the
// buffer is full, and bad_line_ending for a bare LF in a head, seen as soon
// as it arrives, however the head is cut into pieces.
asio::awaitable<error_code> Connection::Exchange::feed(Until until) {
    auto& buffer = connection_->buffer_;
    std::size_t checked = 0;  // head bytes known to have no bare LF
    std::size_t emptyLines = 0;
    bool waited = false;  // for more of the head
    error_code ec;
    while (until == Until::MessageDone ? !parser_.is_done() : !parser_.is_header_done()) {
        if (!parser_.got_some() && !skipEmptyLines(buffer, emptyLines)) co_return bhttp::error::bad_method;
        if (buffer.size() > 0 && !(buffer.size() == 1 && !parser_.got_some() && firstByte(buffer) == '\r')) {
            if (!parser_.is_header_done() && scanHead({static_cast<const char*>(buffer.data().data()), buffer.size()},
                                                      checked) == HeadScan::BareLineFeed)
                co_return bhttp::error::bad_line_ending;
            const std::size_t used = parser_.put(buffer.data(), ec);
            buffer.consume(used);
            if (used > 0) checked = 0;
            if (ec != bhttp::error::need_more) {
                if (ec) co_return ec;
                if (used > 0) continue;
            }
            ec = {};
        }
        const auto wait = until == Until::HeadDone ? Connection::Wait::WithinHead : Connection::Wait::WithinBody;
        waited = waited || until == Until::HeadDone;
        if (auto failure = co_await connection_->readSome(wait)) {
            if (failure != asio::error::eof) co_return failure;
            if (!parser_.got_some()) co_return bhttp::error::end_of_stream;
            parser_.put_eof(ec);
            co_return ec;
        }
    }
    // A head that came whole past its time limit, before the watchdog's
    // turn, is as late as one it caught.
    if (waited && connection_->overdue(connection_->now())) co_return asio::error::timed_out;
    co_return ec;
}

// Reads and drops up to `most` bytes of what has come.
asio::awaitable<std::tuple<error_code, std::size_t>> Connection::dropSome(std::uint64_t most) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(most, discarded.size()));
    co_return co_await socket_.async_read_some(asio::buffer(discarded.data(), size), useTuple);
}

// Half-closes, then reads and drops what the client still sends, until it
// closes too, the time limits are reached, or `most` bytes are dropped. A
// close with unread bytes makes the kernel send a reset, which may reach the
// client before it has read the reply.
asio::awaitable<void> Connection::linger(std::uint64_t most) {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    const auto until = now() + limits().lingerTotal;
    std::uint64_t dropped = buffer_.size();
    buffer_.clear();
    buffer_.shrink_to_fit();
    since_ = now();
    enter(Phase::Lingering);  // the first to go when descriptors run out
    while (dropped < most) {
        deadline_ = std::min(now() + limits().lingerSilence, until);
        auto [ec, n] = co_await dropSome(most - dropped);
        if (ec) break;
        dropped += n;
    }
}

}  // namespace userserver::http
