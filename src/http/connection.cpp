#include "http/connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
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
    // HTTP/1.0 has no transfer codings: a peer of that version reads the
    // body by its length or to the close, never by chunks.
    if (head.version() < 11 && head.count(bhttp::field::transfer_encoding) > 0)
        return std::string("Transfer-Encoding in an HTTP/1.0 request");
    if (head.count(bhttp::field::transfer_encoding) > 0 && !parser.chunked())
        return std::string("the last transfer coding is not chunked");
    if (head.version() >= 11) {
        auto hosts = head.count(bhttp::field::host);
        if (hosts == 0) return std::string("no Host header");
        if (hosts > 1) return std::string("more than one Host header");
    }
    return std::nullopt;
}

// Where bytes that are dropped land. Shared: what lands there is never
// read, so connections may write over each other's.
std::array<char, 64 * 1024> discarded;

// Beast takes a head line by line as each is complete, so the buffer starts
// at a line; once a line is incomplete it waits for the blank line that
// ends the head before it looks again, and a head whose lines end in a bare
// LF has none. So a bare LF is looked for here, in the part of the head
// that has come, from `checked` on. Where the blank line is in, Beast has
// the rest of the head and finds the fault itself; what follows the blank
// line is the body's.
bool hasBareLineFeed(const beast::flat_buffer& buffer, std::size_t& checked) {
    const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (bytes.starts_with("\r\n") || bytes.find("\r\n\r\n") != std::string_view::npos) return false;
    for (; checked < bytes.size(); ++checked)
        if (bytes[checked] == '\n' && (checked == 0 || bytes[checked - 1] != '\r')) return true;
    return false;
}

std::string targetText(const RequestTarget& target) {
    return target.query.empty() ? target.rawPath : target.rawPath + "?" + target.query;
}

bool expectsContinue(const bhttp::request_parser<bhttp::string_body>& parser) {
    const auto& head = parser.get();
    auto it = head.find(bhttp::field::expect);
    return head.version() >= 11 && it != head.end() && text::equalsIgnoringAsciiCase(it->value(), "100-continue");
}

}  // namespace

// One request's state, in the frame of the coroutine that serves it.
struct Connection::Exchange {
    Parser parser;
    unsigned version = 11;
    bool keepAlive = false;
    bool chunked = false;
    // A body of announced size: the bytes of it not yet taken from the
    // stream. A chunked body has left the stream when the parser is done.
    std::uint64_t remaining = 0;
    std::optional<std::string> framingFault;

    bool bodyLeftStream() const { return chunked ? parser.is_done() : remaining == 0; }
};

Connection::Connection(std::shared_ptr<Server> server, Socket socket)
    : server_(std::move(server)),
      socket_(std::move(socket)),
      buffer_(server_->limits_.maxHeaderBytes + server_->limits_.maxFramingBytes),
      watch_(server_->hangUpWatcher_, socket_.native_handle()) {}

const ServerLimits& Connection::limits() const { return server_->limits_; }

void Connection::close() {
    watch_.release();
    error_code ec;
    socket_.close(ec);
    noDeadline();
}

// Until its first byte comes, a connection is its socket and one small
// wait: no coroutine, no buffer (as nginx does), so that many clients that
// connect and say nothing cost little.
void Connection::start(const std::shared_ptr<Connection>& connection) {
    connection->expiresAfter(connection->limits().headerTimeout);
    connection->idle_ = true;
    connection->socket_.async_receive(asio::buffer(&connection->peeked_, 1), tcp::socket::message_peek,
                                      [connection](const error_code& ec, std::size_t) {
                                          connection->idle_ = false;
                                          if (ec)
                                              connection->close();
                                          else
                                              spawn(connection);
                                      });
}

void Connection::spawn(const std::shared_ptr<Connection>& connection) {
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
    const bool& closed = connection->server_->closed_;
    // A hang-up cancels what the handler waits on; what the handler does
    // after that (closing, answering) must still run.
    co_await asio::this_coro::throw_if_cancelled(false);
    try {
        // Between requests the connection waits here, in this small frame,
        // for the first bytes of the next one; the header time limit runs
        // from the end of the last request.
        do {
            connection->expiresAfter(connection->limits().headerTimeout);
            if (connection->buffer_.size() == 0 && co_await connection->readSome(true)) break;
        } while (co_await connection->serveRequest());
        if (connection->unreadInput_ && !closed) co_await connection->linger();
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

// The steps of one request below take its state (the Exchange in
// serveRequest's frame, or its parser) by reference: each is awaited at once
// by the step that owns it, and none starts detached work.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

// One request and its reply; true when the connection goes on.
asio::awaitable<bool> Connection::serveRequest() {
    Exchange exchange;
    if (!co_await readHead(exchange)) co_return false;
    busy_ = true;
    const auto& head = exchange.parser.get();
    exchange.version = head.version();
    exchange.keepAlive = head.keep_alive();
    exchange.chunked = exchange.parser.chunked();
    if (!exchange.chunked) exchange.remaining = exchange.parser.content_length().value_or(0);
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
        if (auto fault = ambiguousFraming(exchange.parser)) throw BadRequest("Bad request: " + *fault);
        target = parseRequestTarget(head.target());
    } catch (const BadRequest& e) {
        reportError("Error parsing request.", e.text(), e.stackTrace());
        reply = ownReply(400, "Bad Request");
        exchange.keepAlive = false;
    }

    if (!reply) {
        try {
            reply = co_await callHandler(exchange, method, target);
            if (!reply) co_return false;  // the client went away; nobody to answer
        } catch (const std::exception& e) {
            reportError(method + " " + targetText(target) + "\nError thrown by handler.", core::textOf(e),
                        core::stackTraceOf(e));
            reply = ownReply(500, "Internal Server Error");
        }
    }
    if (server_->closed_) co_return false;

    if (exchange.framingFault) {
        reportError("Error parsing request.", "Bad request: " + *exchange.framingFault, core::currentStackTrace());
        reply = ownReply(400, "Bad Request");
    }
    // A body nobody read (not asked for, or refused before it was read)
    // must still leave the stream before the next request can be parsed; a
    // large one, or one whose client waits for a go-ahead it never got, ends
    // the connection instead.
    if (exchange.keepAlive && !exchange.bodyLeftStream()) {
        if (exchange.remaining > maxBodyBytes || expectsContinue(exchange.parser)) exchange.keepAlive = false;
    }

    if (!co_await write(std::move(*reply), exchange)) co_return false;
    busy_ = false;
    if (!exchange.keepAlive) {
        // What the client still sends must not turn our close into a reset
        // that takes the reply with it.
        unreadInput_ = !exchange.bodyLeftStream() || buffer_.size() > 0;
        co_return false;
    }
    if (!exchange.bodyLeftStream() && !co_await discardBody(exchange)) co_return false;
    co_return !server_->closed_;
}

// The request line and headers. False when the connection ends here: the
// peer left, or the head was refused and the refusal sent.
asio::awaitable<bool> Connection::readHead(Exchange& exchange) {
    auto& parser = exchange.parser;
    parser.header_limit(limits().maxHeaderBytes);
    parser.body_limit(boost::none);  // the body has limits of its own
    const error_code ec = co_await feed(parser, false);
    if (!ec) co_return true;
    if (isNetworkError(ec) || server_->closed_) co_return false;
    unreadInput_ = true;
    if (ec == bhttp::error::header_limit) {
        co_await sendErrorReply(plainReply(431, "Request Header Fields Too Large"));
    } else {
        reportError("Error parsing request.", "Bad request: " + ec.message(), core::currentStackTrace());
        co_await sendErrorReply(plainReply(400, "Bad Request"));
    }
    co_return false;
}

// Feeds the parser from the buffer, reading more as it needs more, until it
// has the whole head or, with wholeMessage, the whole (chunked) message.
// The outcomes are Beast's: end_of_stream when the peer closes before a
// head begins, partial_message when it closes within one, buffer_overflow
// when the buffer is full, and bad_line_ending for a bare LF in a head,
// seen as soon as it arrives, however the head is cut into pieces.
asio::awaitable<error_code> Connection::feed(Parser& parser, bool wholeMessage) {
    std::size_t checked = 0;  // head bytes known to have no bare LF
    error_code ec;
    while (wholeMessage ? !parser.is_done() : !parser.is_header_done()) {
        if (buffer_.size() > 0) {
            // Beast parses a head only once its blank line is in, and does
            // not look for a bare LF before: a head without CRLF CRLF would
            // wait for its time limit.
            if (!parser.is_header_done() && hasBareLineFeed(buffer_, checked)) co_return bhttp::error::bad_line_ending;
            const std::size_t used = parser.put(buffer_.data(), ec);
            buffer_.consume(used);
            if (used > 0) checked = 0;
            if (ec != bhttp::error::need_more) {
                if (ec) co_return ec;
                if (used > 0) continue;
            }
            ec = {};
        }
        if (auto failure = co_await readSome(!wholeMessage && !parser.got_some())) {
            if (failure != asio::error::eof) co_return failure;
            if (!parser.got_some()) co_return bhttp::error::end_of_stream;
            parser.put_eof(ec);
            co_return ec;
        }
    }
    co_return ec;
}

// Adds what the socket holds to the buffer. Asio tries the read at once
// and waits on the loop only when the socket has nothing, without arming
// the socket anew (a readiness wait would). `idle`: nothing of a next
// request has come yet.
asio::awaitable<error_code> Connection::readSome(bool idle) {
    const std::size_t size = beast::read_size(buffer_, 65536);
    if (size == 0) co_return bhttp::error::buffer_overflow;
    idle_ = idle;
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(size), useTuple);
    idle_ = false;
    buffer_.commit(n);
    co_return ec;
}

// The handler's way to the body. Its time limit holds only while the body
// arrives: the handler itself may then take as long as it needs.
asio::awaitable<std::string> Connection::readBody(Exchange& exchange) {
    struct Settled {
        Connection& connection;
        ~Settled() {
            connection.noDeadline();
            // The buffer grew to take the body in pieces; a request that
            // now waits on the bus should not keep that memory.
            if (connection.buffer_.size() == 0) connection.buffer_.shrink_to_fit();
            connection.watchForHangUp();
        }
    } settled{*this};
    auto& parser = exchange.parser;
    if (exchange.remaining > maxBodyBytes) {
        exchange.keepAlive = false;
        throw BodyTooLarge();
    }
    // A body of announced size gets its whole share before a byte of it is
    // read; a chunked one grows its share as it arrives.
    BodyShare share(server_->bodyBudget_);
    if (!share.growTo(exchange.remaining)) throw BodyBudgetExhausted();
    if (!exchange.bodyLeftStream() && expectsContinue(parser)) {
        expiresAfter(limits().writeTimeout);
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(continueWire), useTuple);
        if (ec) {
            exchange.keepAlive = false;
            throw BodyReadFailure("Failed to receive the request body: " + ec.message());
        }
    }
    std::string body;
    bool overBudget = false;
    const error_code ec = exchange.chunked ? co_await readChunkedBody(exchange, &body, &share, overBudget)
                                           : co_await readSizedBody(exchange, &body);
    if (overBudget) {
        exchange.keepAlive = false;  // the parser stopped within the body
        throw BodyBudgetExhausted();
    }
    if (ec == bhttp::error::body_limit) {
        exchange.keepAlive = false;
        throw BodyTooLarge();
    }
    if (ec) {
        exchange.keepAlive = false;
        if (isFramingError(ec)) exchange.framingFault = ec.message();
        throw BodyReadFailure("Failed to receive the request body: " + ec.message());
    }
    co_return body;
}

// A chunked body through the parser, whose pieces go into `body` (or
// nowhere, when it is null) as they are parsed, within the body's share.
asio::awaitable<error_code> Connection::readChunkedBody(Exchange& exchange, std::string* body, BodyShare* share,
                                                        bool& overBudget) {
    auto& parser = exchange.parser;
    parser.body_limit(maxBodyBytes);
    parser.eager(true);
    auto onChunk = [&](std::uint64_t, std::string_view data, error_code& ec) -> std::size_t {
        if (body == nullptr) return data.size();
        const std::uint64_t needed = body->size() + data.size();
        if (share != nullptr && needed > share->bytes()) {
            // Doubling keeps the number of steps small for a large body.
            const std::uint64_t step = std::max<std::uint64_t>(share->bytes(), 16 * 1024);
            if (!share->growTo(std::min<std::uint64_t>(std::max(needed, share->bytes() + step), maxBodyBytes)) &&
                !share->growTo(needed)) {
                overBudget = true;
                ec = bhttp::error::body_limit;
                return 0;
            }
        }
        body->append(data);
        return data.size();
    };
    parser.on_chunk_body(onChunk);
    expiresAfter(limits().bodyTimeout);
    co_return co_await feed(parser, true);
}

// A body of announced size, without the parser: what came with the head,
// then straight from the socket into `body` (or nowhere, when it is null).
asio::awaitable<error_code> Connection::readSizedBody(Exchange& exchange, std::string* body) {
    auto& remaining = exchange.remaining;
    if (body != nullptr) body->reserve(body->size() + remaining);
    expiresAfter(limits().bodyTimeout);
    while (remaining > 0) {
        if (buffer_.size() > 0) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer_.size()));
            if (body != nullptr) body->append(static_cast<const char*>(buffer_.data().data()), take);
            buffer_.consume(take);
            remaining -= take;
            continue;
        }
        if (body == nullptr) {
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, discarded.size()));
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(discarded.data(), size), useTuple);
            remaining -= n;
            if (ec) co_return ec == asio::error::eof ? bhttp::error::partial_message : ec;
            continue;
        }
        const std::size_t at = body->size();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, 64 * 1024));
        body->resize(at + want);
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(body->data() + at, want), useTuple);
        body->resize(at + n);
        remaining -= n;
        if (ec) co_return ec == asio::error::eof ? bhttp::error::partial_message : ec;
    }
    co_return error_code{};
}

// The handler's reply, or nothing when the client closed its connection
// while the handler waited: the handler is then cancelled, so that what it
// holds (a bus connection) is given back at once rather than when the bus
// answers. The handler runs inline, in this coroutine; a hang-up cancels
// what it waits on through the coroutine's cancellation slot.
asio::awaitable<std::optional<Reply>> Connection::callHandler(Exchange& exchange, const std::string& method,
                                                              const RequestTarget& target) {
    const auto& head = exchange.parser.get();
    Request request(
        method, target.path, target.rawPath, target.query, [this, &exchange] { return readBody(exchange); },
        [&head](std::string_view name) -> std::optional<std::string_view> {
            auto it = head.find(name);
            if (it == head.end()) return std::nullopt;
            return it->value();
        });
    ++handlerRuns_;
    handlerRunning_ = true;
    struct Finished {
        Connection& connection;
        ~Finished() {
            connection.handlerRunning_ = false;
            connection.watch_.disarm();
        }
    } finished{*this};
    std::exception_ptr failure;
    std::optional<Reply> reply;
    try {
        reply = co_await server_->handler_(request);
    } catch (...) {
        failure = std::current_exception();
    }
    watch_.disarm();
    if (watch_.hungUp()) {
        // The cancellation was delivered; the next request starts afresh.
        watch_.clear();
        co_await asio::this_coro::reset_cancellation_state();
        co_return std::nullopt;
    }
    if (failure) std::rethrow_exception(failure);
    co_return reply;
}

// Watches for the client closing its connection while the handler runs.
// Armed once the handler has read the body: until then the socket is the
// handler's, and a handler that answers without reading the request (a
// health check, a refusal) does not wait on anything worth giving up, so
// it costs nothing here. Armed on the next turn of the loop: by then a
// handler that waits has sent what it waits on, and the system call is no
// longer in its way; a handler done by then needs no watch.
void Connection::watchForHangUp() {
    if (!handlerRunning_) return;
    asio::post(socket_.get_executor(), [self = shared_from_this(), run = handlerRuns_] {
        if (self->handlerRunning_ && self->handlerRuns_ == run) self->watch_.arm();
    });
}

// The rest of a body the handler did not read, dropped as it arrives, so
// that the next request can be parsed.
asio::awaitable<bool> Connection::discardBody(Exchange& exchange) {
    bool overBudget = false;
    const error_code ec = exchange.chunked ? co_await readChunkedBody(exchange, nullptr, nullptr, overBudget)
                                           : co_await readSizedBody(exchange, nullptr);
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    co_return !ec;
}

// Half-closes, then reads and drops what the client still sends, until it
// closes too or the limits of time and bytes are reached. A close with
// unread bytes makes the kernel send a reset, which may reach the client
// before it has read the reply.
asio::awaitable<void> Connection::linger() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    const auto until = std::chrono::steady_clock::now() + limits().lingerTime;
    std::uint64_t dropped = buffer_.size();
    buffer_.clear();
    buffer_.shrink_to_fit();
    idle_ = true;  // the first to go when descriptors run out
    while (dropped < limits().lingerBytes) {
        deadline_ = std::min(std::chrono::steady_clock::now() + limits().lingerTimeout, until);
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(discarded), useTuple);
        if (ec) break;
        dropped += n;
    }
    idle_ = false;
}

// A refusal that ends the connection.
asio::awaitable<void> Connection::sendErrorReply(Reply reply) {
    expiresAfter(limits().writeTimeout);
    auto wire = toWire(reply, 11, false);
    co_await asio::async_write(socket_, asio::buffer(wire), useTuple);
}

// Sent directly: a reply this small goes into the socket at once, and a
// completion through the loop would cost a turn of it. The loop is waited
// on only for what the socket does not take.
asio::awaitable<bool> Connection::write(Reply reply, const Exchange& exchange) {
    auto wire = toWire(reply, exchange.version, exchange.keepAlive);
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
    expiresAfter(limits().writeTimeout);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(wire.data() + sent, wire.size() - sent), useTuple);
    co_return !ec;
}

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace userserver::http
