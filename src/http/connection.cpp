#include "http/connection.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "core/output.hpp"
#include "http/reply_wire.hpp"
#include "http/request_target.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "logging/task.hpp"
#include "text/ascii.hpp"
#include "text/escape_controls.hpp"
#include "text/time_text.hpp"

namespace userserver::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

void reportError(std::string_view firstLine, std::string_view text, std::string_view trace) {
    std::string out = "ERROR - ";
    out += text::isoLocalTimeSpaced(std::chrono::system_clock::now());
    out += '\n';
    out += firstLine;
    out += '\n';
    // The failure's text may quote what a peer sent; it must not start lines.
    text::appendEscapedControls(out, text);
    out += '\n';
    out += trace;
    out += '\n';
    core::writeStderr(out);
}

bool isNetworkError(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
           ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor || ec == beast::error::timeout ||
           ec == bhttp::error::end_of_stream || ec == asio::error::not_connected ||
           ec == asio::error::connection_aborted || ec == asio::error::timed_out;
}

// The request itself is malformed (as opposed to the peer going away).
bool isFramingError(const error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Framing that another parser on the way could read differently is
// refused outright, so that no body can carry a second request past us.
std::optional<std::string> ambiguousFraming(const bhttp::request_parser<bhttp::string_body>& parser) {
    const auto& head = parser.get();
    if (head.count(bhttp::field::transfer_encoding) > 0 && !parser.chunked())
        return std::string("the last transfer coding is not chunked");
    if (head.version() >= 11) {
        auto hosts = head.count(bhttp::field::host);
        if (hosts == 0) return std::string("no Host header");
        if (hosts > 1) return std::string("more than one Host header");
    }
    return std::nullopt;
}

bool expectsContinue(const bhttp::request_parser<bhttp::string_body>& parser) {
    const auto& head = parser.get();
    auto it = head.find(bhttp::field::expect);
    return head.version() >= 11 && it != head.end() && text::equalsIgnoringAsciiCase(it->value(), "100-continue");
}

}  // namespace

Connection::Connection(std::shared_ptr<Server> server, tcp::socket socket)
    : server_(std::move(server)),
      limits_(server_->limits_),
      socket_(std::move(socket)),
      buffer_(limits_.maxHeaderBytes + limits_.maxFramingBytes) {}

void Connection::close() {
    error_code ec;
    socket_.close(ec);
    noDeadline();
}

void Connection::start(const std::shared_ptr<Connection>& connection) {
    auto executor = connection->socket_.get_executor();
    // The completion handler holds the connection too: the signal that the
    // coroutine's cancellation slot points into must outlive the coroutine.
    asio::co_spawn(
        executor, serve(connection),
        asio::bind_cancellation_slot(connection->hangUpSignal_.slot(), [connection](const std::exception_ptr& failure) {
            if (failure) logging::logTaskFailure("HTTP connection", failure);
        }));
}

asio::awaitable<void> Connection::serve(std::shared_ptr<Connection> connection) {
    const bool& closed = connection->server_->closed_;
    // A hang-up cancels what the handler waits on; what the handler does
    // after that (closing, answering) must still run.
    co_await asio::this_coro::throw_if_cancelled(false);
    try {
        while (co_await connection->serveRequest()) {
        }
    } catch (const boost::system::system_error& e) {
        if (!isNetworkError(e.code()) && !closed)
            reportError("Asynchronous error", e.what(), core::currentStackTrace());
    } catch (const std::exception& e) {
        if (!closed) reportError("Asynchronous error", core::textOf(e), core::stackTraceOf(e));
    }
    error_code ec;
    connection->socket_.shutdown(tcp::socket::shutdown_send, ec);
    connection->close();
}

// One request and its reply; true when the connection goes on.
asio::awaitable<bool> Connection::serveRequest() {
    if (!co_await readHead()) co_return false;
    busy_ = true;
    const auto& head = parser_->get();
    version_ = head.version();
    keepAlive_ = head.keep_alive();
    bodySettled_ = parser_->is_done();
    framingFault_.reset();
    const std::string method(head.method_string());
    const bool isHead = text::equalsIgnoringAsciiCase(method, "HEAD");
    // The router answers HEAD without a body; the listener's own replies
    // follow the same rule here.
    auto ownReply = [isHead](unsigned status, std::string body) {
        Reply reply = plainReply(status, std::move(body));
        return isHead ? stripBody(std::move(reply)) : reply;
    };

    std::optional<Reply> reply;
    RequestTarget target;
    try {
        if (method.empty()) throw BadRequest("Empty method");
        if (auto fault = ambiguousFraming(*parser_)) throw BadRequest("Bad request: " + *fault);
        target = parseRequestTarget(head.target());
    } catch (const BadRequest& e) {
        reportError("Error parsing request.", e.text(), e.stackTrace());
        reply = ownReply(400, "Bad Request");
        keepAlive_ = false;
    }

    if (!reply) {
        Request request(
            method, target.path, target.rawPath, target.query, [this] { return readBody(); },
            [&head](std::string_view name) -> std::optional<std::string_view> {
                auto it = head.find(name);
                if (it == head.end()) return std::nullopt;
                return it->value();
            });
        try {
            reply = co_await callHandler(request);
            if (!reply) co_return false;  // the client went away; nobody to answer
        } catch (const std::exception& e) {
            reportError(method + " " + targetText(request) + "\nError thrown by handler.", core::textOf(e),
                        core::stackTraceOf(e));
            reply = ownReply(500, "Internal Server Error");
        }
    }
    if (server_->closed_) co_return false;

    if (framingFault_) {
        reportError("Error parsing request.", "Bad request: " + *framingFault_, core::currentStackTrace());
        reply = ownReply(400, "Bad Request");
    }
    // A body nobody asked for must still leave the stream before the next
    // request can be parsed; a large one, or one whose client waits for a
    // go-ahead it never got, ends the connection instead.
    if (keepAlive_ && !bodySettled_ && !parser_->is_done()) {
        auto length = parser_->content_length();
        if ((length && *length > maxBodyBytes) || expectsContinue(*parser_)) keepAlive_ = false;
    }

    if (!co_await write(std::move(*reply))) co_return false;
    busy_ = false;
    if (keepAlive_ && !parser_->is_done()) keepAlive_ = co_await drain();
    co_return keepAlive_ && !server_->closed_;
}

// The request line and headers. False when the connection ends here: the
// peer left, or the head was refused and the refusal sent.
asio::awaitable<bool> Connection::readHead() {
    parser_.emplace();
    parser_->header_limit(limits_.maxHeaderBytes);
    parser_->body_limit(boost::none);  // readBody sets its own limit
    expiresAfter(limits_.headerTimeout);
    const error_code ec = co_await readHeadBytes();
    if (!ec) co_return true;
    if (isNetworkError(ec) || server_->closed_) co_return false;
    if (ec == bhttp::error::header_limit) {
        co_await sendErrorReply(plainReply(431, "Request Header Fields Too Large"));
    } else {
        reportError("Error parsing request.", "Bad request: " + ec.message(), core::currentStackTrace());
        co_await sendErrorReply(plainReply(400, "Bad Request"));
    }
    co_return false;
}

// Feeds the parser until it has the whole head, reading as it needs: what
// Beast's async_read_header does, with one read per wait instead of its
// layers of composed operations, which cost more than the rest of a small
// request. The outcomes are Beast's: end_of_stream when the peer closes
// between requests, partial_message when it closes within a head, and
// buffer_overflow when the buffer is full.
asio::awaitable<error_code> Connection::readHeadBytes() {
    auto& parser = *parser_;
    error_code ec;
    while (!parser.is_header_done()) {
        if (buffer_.size() > 0) {
            buffer_.consume(parser.put(buffer_.data(), ec));
            if (ec != bhttp::error::need_more) {
                if (ec) co_return ec;
                continue;
            }
            ec = {};
        }
        const std::size_t size = beast::read_size(buffer_, 65536);
        if (size == 0) co_return bhttp::error::buffer_overflow;
        auto [readFailure, n] = co_await socket_.async_read_some(buffer_.prepare(size), useTuple);
        buffer_.commit(n);
        if (readFailure == asio::error::eof) {
            if (!parser.got_some()) co_return bhttp::error::end_of_stream;
            parser.put_eof(ec);
            co_return ec;
        }
        if (readFailure) co_return readFailure;
    }
    co_return ec;
}

// The handler's way to the body. Its time limit holds only while the body
// arrives: the handler itself may then take as long as it needs.
asio::awaitable<std::string> Connection::readBody() {
    struct Settled {
        Connection& connection;
        ~Settled() {
            connection.bodySettled_ = true;
            if (connection.handlerRunning_) connection.watchForHangUp();
        }
    } settled{*this};
    auto& parser = *parser_;
    if (auto length = parser.content_length(); length && *length > maxBodyBytes) {
        keepAlive_ = false;
        throw BodyTooLarge();
    }
    if (!parser.is_done() && expectsContinue(parser)) {
        expiresAfter(limits_.writeTimeout);
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(continueWire), useTuple);
        if (ec) {
            keepAlive_ = false;
            throw BodyReadFailure("Failed to receive the request body: " + ec.message());
        }
    }
    parser.body_limit(maxBodyBytes);
    // A small body comes with its head: parse what is already here, and go
    // through the loop only for the rest.
    parser.eager(true);
    error_code ec;
    while (!parser.is_done() && buffer_.size() > 0) {
        const std::size_t used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == bhttp::error::need_more) {
            ec = {};
            break;
        }
        if (ec || used == 0) break;
    }
    if (!ec && !parser.is_done()) {
        expiresAfter(limits_.bodyTimeout);
        std::tie(ec, std::ignore) = co_await bhttp::async_read(socket_, buffer_, parser, useTuple);
    }
    noDeadline();
    // The buffer grew to take the body in pieces; a request that now waits
    // on the bus should not keep that memory.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    if (ec == bhttp::error::body_limit) {
        keepAlive_ = false;
        throw BodyTooLarge();
    }
    if (ec) {
        keepAlive_ = false;
        if (isFramingError(ec)) framingFault_ = ec.message();
        throw BodyReadFailure("Failed to receive the request body: " + ec.message());
    }
    co_return std::move(parser.get().body());
}

// The handler's reply, or nothing when the client closed its connection
// while the handler waited: the handler is then cancelled, so that what it
// holds (a bus connection) is given back at once rather than when the bus
// answers. The handler runs inline, in this coroutine; a hang-up cancels
// what it waits on through the coroutine's cancellation slot.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): serveRequest owns the request and awaits this
asio::awaitable<std::optional<Reply>> Connection::callHandler(Request& request) {
    handlerRunning_ = true;
    ++handlerRuns_;
    hungUp_ = false;
    struct Finished {
        Connection& connection;
        ~Finished() {
            connection.handlerRunning_ = false;
            // A watch left queued would be first to see the next close and
            // would mark the socket drained, so the next request's read
            // queued behind it would never be tried. Nothing else waits on
            // the socket here.
            if (connection.watchQueued_) {
                error_code ignored;
                connection.socket_.cancel(ignored);
            }
        }
    } finished{*this};
    std::exception_ptr failure;
    std::optional<Reply> reply;
    try {
        reply = co_await server_->handler_(request);
    } catch (...) {
        failure = std::current_exception();
    }
    if (hungUp_) {
        // The cancellation was delivered; the next request starts afresh.
        co_await asio::this_coro::reset_cancellation_state();
        co_return std::nullopt;
    }
    if (failure) std::rethrow_exception(failure);
    co_return reply;
}

// Watches for the client closing its connection (or the listener closing
// it) while the handler runs. Armed once the handler has read the body:
// until then the socket is the handler's, and a handler that answers
// without reading the request (a health check, a refusal) does not wait on
// anything worth giving up, so it costs nothing here. Pipelined bytes are
// no close, and are left for the next request to read. The watch is a
// peeking read, not a readiness wait: the socket stays armed as the last
// read left it, so watching costs no system call until the client acts.
void Connection::watchForHangUp() {
    // Armed on the next turn of the loop: by then a handler that waits has
    // sent what it waits on, and the peek, which may cost a system call, is
    // no longer in its way. A handler done by then needs no watch.
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        if (self->handlerRunning_ && self->bodySettled_) self->startWatch();
    });
}

void Connection::startWatch() {
    if (watchQueued_ || hungUp_) return;
    watchQueued_ = true;
    socket_.async_receive(asio::buffer(&peeked_, 1), tcp::socket::message_peek,
                          [self = shared_from_this(), run = handlerRuns_](const error_code& ec, std::size_t bytes) {
                              self->onPeeked(ec, bytes, run);
                          });
}

void Connection::onPeeked(const error_code& ec, std::size_t bytes, unsigned run) {
    watchQueued_ = false;
    // Between handlers, the bytes are the next request's, or the close is
    // the reader's to see.
    if (!handlerRunning_ || !bodySettled_) return;
    // The watch of an earlier handler, cancelled when that one finished,
    // says nothing of this one, whose own watch is armed after it.
    if (run != handlerRuns_) return;
    if (!ec && bytes > 0) return;  // the next request is already here: the client still waits
    hangUp();
}

void Connection::hangUp() {
    hungUp_ = true;
    hangUpSignal_.emit(asio::cancellation_type::terminal);
}

// The rest of a body the handler did not read, so that the next request
// can be parsed.
asio::awaitable<bool> Connection::drain() {
    parser_->body_limit(maxBodyBytes);
    expiresAfter(limits_.bodyTimeout);
    auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, *parser_, useTuple);
    co_return !ec;
}

// A refusal that ends the connection.
asio::awaitable<void> Connection::sendErrorReply(Reply reply) {
    expiresAfter(limits_.writeTimeout);
    auto wire = toWire(reply, 11, false);
    co_await asio::async_write(socket_, asio::buffer(wire), useTuple);
}

// Sent directly: a reply this small goes into the socket at once, and a
// completion through the loop would cost a turn of it. The loop is waited
// on only for what the socket does not take.
asio::awaitable<bool> Connection::write(Reply reply) {
    auto wire = toWire(reply, version_, keepAlive_);
    std::size_t sent = 0;
    while (sent < wire.size()) {
        const ssize_t n =
            ::send(socket_.native_handle(), wire.data() + sent, wire.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
        break;
    }
    if (sent == wire.size()) co_return true;
    expiresAfter(limits_.writeTimeout);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(wire.data() + sent, wire.size() - sent), useTuple);
    co_return !ec;
}

}  // namespace userserver::http
