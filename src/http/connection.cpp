#include "http/connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/output.hpp"
#include "http/fault_report.hpp"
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
using Parser = bhttp::request_parser<bhttp::string_body>;

std::optional<std::string> ambiguousFraming(const Parser& parser) {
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

// The request's target, or why the request is refused before a handler
// sees it: framing that another parser on the way could read differently,
// or a target that is no address.
std::variant<RequestTarget, BadRequest> admit(const Parser& parser) {
    if (auto fault = ambiguousFraming(parser)) return BadRequest("Bad request: " + *fault);
    try {
        return parseRequestTarget(parser.get().target());
    } catch (BadRequest& e) {
        return std::move(e);
    }
}

bool expectsContinue(const Parser& parser) {
    const auto& head = parser.get();
    auto it = head.find(bhttp::field::expect);
    return head.version() >= 11 && it != head.end() && text::equalsIgnoringAsciiCase(it->value(), "100-continue");
}

}  // namespace

// One request, from its head to its reply. The connection's coroutine makes
// one for each request and awaits serve(); the handler gets it inside its
// Request as the source of the headers and the body. Whichever of the two
// holds it longer keeps it alive, and with it the connection it reads from.
class Connection::Exchange final : public Request::Source, public std::enable_shared_from_this<Exchange> {
public:
    explicit Exchange(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

    // What the connection does once the request is over.
    enum class Then {
        NextRequest,
        Close,
        // Close once what the client still sends has been read and dropped,
        // up to lingerBytes, or faultLingerBytes after broken framing.
        Linger,
        LingerAfterFault,
    };
    boost::asio::awaitable<Then> serve();

    std::optional<std::string_view> header(std::string_view name) const override;
    boost::asio::awaitable<std::string> readBody() override;
    std::optional<unsigned> listenerStatus() const override {
        return framingFault_ ? std::optional<unsigned>(400) : std::nullopt;
    }

private:
    boost::asio::awaitable<std::optional<Then>> readHead();
    boost::asio::awaitable<error_code> feed(bool wholeMessage);
    boost::asio::awaitable<std::optional<Reply>> callHandler(Request request);
    void watchForHangUp();
    boost::asio::awaitable<error_code> readChunkedBody(std::string* body, BodyShare* share);
    boost::asio::awaitable<error_code> readSizedBody(std::string* body);
    boost::asio::awaitable<bool> discardBody();
    boost::asio::awaitable<void> refuse(Reply reply);
    boost::asio::awaitable<bool> write(Reply reply);

    // A body of announced size has left the stream when its last byte was
    // taken; a chunked one when the parser is done.
    bool bodyLeftStream() const { return chunked_ ? parser_.is_done() : remaining_ == 0; }

    std::shared_ptr<Connection> connection_;
    Parser parser_;
    unsigned version_ = 11;
    bool keepAlive_ = false;
    bool chunked_ = false;
    // Of a body of announced size, the bytes not yet taken from the stream.
    std::uint64_t remaining_ = 0;
    bool handlerRunning_ = false;
    bool bodyAskedFor_ = false;
    // A chunked body outgrew what the budget could give it.
    bool overBudget_ = false;
    // The body's framing was broken: the reply becomes a 400.
    std::optional<std::string> framingFault_;
    // Refused for its framing: what the client sends after it is not worth
    // reading for long.
    bool faulty_ = false;
};

Connection::Connection(std::shared_ptr<Server> server, Socket socket)
    : server_(std::move(server)),
      socket_(std::move(socket)),
      buffer_(server_->limits_.maxHeaderBytes + server_->limits_.maxFramingBytes),
      watch_(server_->epollSet_, socket_.native_handle()) {}

const ServerLimits& Connection::limits() const { return server_->limits_; }

void Connection::close() {
    watch_.release();
    error_code ec;
    socket_.close(ec);
    noDeadline();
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
        auto then = Exchange::Then::Close;
        do {
            connection->expiresAfter(connection->limits().headerTimeout);
            if (connection->buffer_.size() == 0 && co_await connection->readSome(true)) break;
            then = co_await std::make_shared<Exchange>(connection)->serve();
        } while (then == Exchange::Then::NextRequest && !closed);
        const auto& limits = connection->limits();
        if (then == Exchange::Then::Linger && !closed) co_await connection->linger(limits.lingerBytes);
        if (then == Exchange::Then::LingerAfterFault && !closed) co_await connection->linger(limits.faultLingerBytes);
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

// Half-closes, then reads and drops what the client still sends, until it
// closes too, the time limits are reached, or `most` bytes are dropped. A close with
// unread bytes makes the kernel send a reset, which may reach the client
// before it has read the reply.
asio::awaitable<void> Connection::linger(std::uint64_t most) {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    const auto until = std::chrono::steady_clock::now() + limits().lingerTime;
    std::uint64_t dropped = buffer_.size();
    buffer_.clear();
    buffer_.shrink_to_fit();
    idle_ = true;  // the first to go when descriptors run out
    while (dropped < most) {
        deadline_ = std::min(std::chrono::steady_clock::now() + limits().lingerTimeout, until);
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(discarded), useTuple);
        if (ec) break;
        dropped += n;
    }
    idle_ = false;
}

// The life of one request: its head, the checks no handler needs to make,
// the handler, the reply, and what is left of the body.
asio::awaitable<Connection::Exchange::Then> Connection::Exchange::serve() {
    auto self = shared_from_this();
    Connection& connection = *connection_;
    if (auto then = co_await readHead()) co_return *then;
    connection.busy_ = true;
    const auto& head = parser_.get();
    version_ = head.version();
    keepAlive_ = head.keep_alive();
    chunked_ = parser_.chunked();
    if (!chunked_) remaining_ = parser_.content_length().value_or(0);
    method_ = head.method_string();
    const bool isHead = text::equalsIgnoringAsciiCase(method_, "HEAD");
    // The router answers HEAD without a body; the listener's own replies
    // follow the same rule here.
    auto ownReply = [isHead](unsigned status, std::string body) {
        Reply reply = plainReply(status, std::move(body));
        return isHead ? stripBody(std::move(reply)) : reply;
    };

    std::optional<Reply> reply;
    auto target = admit(parser_);
    if (const auto* refused = std::get_if<BadRequest>(&target)) {
        connection.server_->clientFaults_.unparsable(refused->text(), refused->stackTrace());
        reply = ownReply(400, "Bad Request");
        keepAlive_ = false;
        faulty_ = true;
    } else {
        auto& [path, rawPath, query] = std::get<RequestTarget>(target);
        path_ = std::move(path);
        rawPath_ = std::move(rawPath);
        query_ = std::move(query);
        try {
            reply = co_await callHandler(Request(self));
            if (!reply) co_return Then::Close;  // the client went away; nobody to answer
        } catch (const std::exception& e) {
            // A failure that the client's broken framing caused is answered
            // below, as the client's fault.
            if (!framingFault_)
                reportError(method_ + " " + targetText(Request(self)) + "\nError thrown by handler.", core::textOf(e),
                            core::stackTraceOf(e));
            reply = ownReply(500, "Internal Server Error");
        }
    }
    if (connection.server_->closed_) co_return Then::Close;

    if (framingFault_) {
        connection.server_->clientFaults_.brokenFraming(method_, targetText(Request(self)), *framingFault_);
        reply = ownReply(400, "Bad Request");
        faulty_ = true;
    }
    // A body nobody read (not asked for, or refused before it was read)
    // must still leave the stream before the next request can be parsed; a
    // large one, or one whose client waits for a go-ahead it never got, ends
    // the connection instead.
    if (keepAlive_ && !bodyLeftStream() && (remaining_ > maxBodyBytes || expectsContinue(parser_))) keepAlive_ = false;

    if (!co_await write(std::move(*reply))) co_return Then::Close;
    connection.busy_ = false;
    if (!keepAlive_) {
        // What the client still sends must not turn our close into a reset
        // that takes the reply with it.
        if (bodyLeftStream() && connection.buffer_.size() == 0) co_return Then::Close;
        co_return faulty_ ? Then::LingerAfterFault : Then::Linger;
    }
    if (!bodyLeftStream() && !co_await discardBody()) co_return Then::Close;
    co_return Then::NextRequest;
}

// The request line and headers. Nothing when they are in; otherwise the
// connection ends here: the peer left, or the head was refused and the
// refusal sent.
asio::awaitable<std::optional<Connection::Exchange::Then>> Connection::Exchange::readHead() {
    parser_.header_limit(connection_->limits().maxHeaderBytes);
    parser_.body_limit(boost::none);  // the body has limits of its own
    const error_code ec = co_await feed(false);
    if (!ec) co_return std::nullopt;
    if (isNetworkError(ec) || connection_->server_->closed_) co_return Then::Close;
    if (ec == bhttp::error::header_limit) {
        co_await refuse(plainReply(431, "Request Header Fields Too Large"));
    } else {
        connection_->server_->clientFaults_.unparsable("Bad request: " + ec.message(), core::currentStackTrace());
        co_await refuse(plainReply(400, "Bad Request"));
    }
    co_return Then::LingerAfterFault;
}

// Feeds the parser from the buffer, reading more as it needs more, until it
// has the whole head or, with wholeMessage, the whole (chunked) message.
// The outcomes are Beast's: end_of_stream when the peer closes before a
// head begins, partial_message when it closes within one, buffer_overflow
// when the buffer is full, and bad_line_ending for a bare LF in a head,
// seen as soon as it arrives, however the head is cut into pieces.
asio::awaitable<error_code> Connection::Exchange::feed(bool wholeMessage) {
    auto& buffer = connection_->buffer_;
    std::size_t checked = 0;  // head bytes known to have no bare LF
    error_code ec;
    while (wholeMessage ? !parser_.is_done() : !parser_.is_header_done()) {
        if (buffer.size() > 0) {
            // Beast parses a head only once its blank line is in, and does
            // not look for a bare LF before: a head without CRLF CRLF would
            // wait for its time limit.
            if (!parser_.is_header_done() && hasBareLineFeed(buffer, checked)) co_return bhttp::error::bad_line_ending;
            const std::size_t used = parser_.put(buffer.data(), ec);
            buffer.consume(used);
            if (used > 0) checked = 0;
            if (ec != bhttp::error::need_more) {
                if (ec) co_return ec;
                if (used > 0) continue;
            }
            ec = {};
        }
        if (auto failure = co_await connection_->readSome(!wholeMessage && !parser_.got_some())) {
            if (failure != asio::error::eof) co_return failure;
            if (!parser_.got_some()) co_return bhttp::error::end_of_stream;
            parser_.put_eof(ec);
            co_return ec;
        }
    }
    co_return ec;
}

std::optional<std::string_view> Connection::Exchange::header(std::string_view name) const {
    const auto& head = parser_.get();
    auto it = head.find(name);
    if (it == head.end()) return std::nullopt;
    return it->value();
}

// The handler's way to the body. Its time limit holds only while the body
// arrives: the handler itself may then take as long as it needs.
asio::awaitable<std::string> Connection::Exchange::readBody() {
    auto self = shared_from_this();
    // Once the reply is written the stream belongs to the next request.
    if (!handlerRunning_) throw BodyReadFailure("Failed to receive the request body: the request is over");
    if (std::exchange(bodyAskedFor_, true)) co_return std::string();
    Connection& connection = *connection_;
    struct Settled {
        Exchange& exchange;
        ~Settled() {
            auto& connection = *exchange.connection_;
            connection.noDeadline();
            // The buffer grew to take the body in pieces; a request that
            // now waits on the bus should not keep that memory.
            if (connection.buffer_.size() == 0) connection.buffer_.shrink_to_fit();
            exchange.watchForHangUp();
        }
    } settled{*this};
    if (remaining_ > maxBodyBytes) {
        keepAlive_ = false;
        throw BodyTooLarge();
    }
    // A body of announced size gets its whole share before a byte of it is
    // read; a chunked one grows its share as it arrives.
    BodyShare share(connection.server_->bodyBudget_);
    if (!share.growTo(remaining_)) throw BodyBudgetExhausted();
    if (!bodyLeftStream() && expectsContinue(parser_)) {
        connection.expiresAfter(connection.limits().writeTimeout);
        auto [ec, n] = co_await asio::async_write(connection.socket_, asio::buffer(continueWire), useTuple);
        if (ec) {
            keepAlive_ = false;
            throw BodyReadFailure("Failed to receive the request body: " + ec.message());
        }
    }
    std::string body;
    const error_code ec = chunked_ ? co_await readChunkedBody(&body, &share) : co_await readSizedBody(&body);
    if (overBudget_) {
        keepAlive_ = false;  // the parser stopped within the body
        throw BodyBudgetExhausted();
    }
    if (ec == bhttp::error::body_limit) {
        keepAlive_ = false;
        throw BodyTooLarge();
    }
    if (ec) {
        keepAlive_ = false;
        if (isFramingError(ec)) {
            framingFault_ = ec.message();
            throw BrokenFraming("Bad request: " + ec.message());
        }
        throw BodyReadFailure("Failed to receive the request body: " + ec.message());
    }
    co_return body;
}

// A chunked body through the parser, whose pieces go into `body` (or
// nowhere, when it is null) as they are parsed, within the body's share.
asio::awaitable<error_code> Connection::Exchange::readChunkedBody(std::string* body, BodyShare* share) {
    parser_.body_limit(maxBodyBytes);
    parser_.eager(true);
    auto onChunk = [this, body, share](std::uint64_t, std::string_view data, error_code& ec) -> std::size_t {
        if (body == nullptr) return data.size();
        const std::uint64_t needed = body->size() + data.size();
        if (share != nullptr && needed > share->bytes()) {
            // Doubling keeps the number of steps small for a large body.
            const std::uint64_t step = std::max<std::uint64_t>(share->bytes(), 16 * 1024);
            if (!share->growTo(std::min<std::uint64_t>(std::max(needed, share->bytes() + step), maxBodyBytes)) &&
                !share->growTo(needed)) {
                overBudget_ = true;
                ec = bhttp::error::body_limit;
                return 0;
            }
        }
        body->append(data);
        return data.size();
    };
    parser_.on_chunk_body(onChunk);
    connection_->expiresAfter(connection_->limits().bodyTimeout);
    co_return co_await feed(true);
}

// A body of announced size, without the parser: what came with the head,
// then straight from the socket into `body` (or nowhere, when it is null).
asio::awaitable<error_code> Connection::Exchange::readSizedBody(std::string* body) {
    Connection& connection = *connection_;
    auto& buffer = connection.buffer_;
    if (body != nullptr) body->reserve(body->size() + remaining_);
    connection.expiresAfter(connection.limits().bodyTimeout);
    while (remaining_ > 0) {
        if (buffer.size() > 0) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buffer.size()));
            if (body != nullptr) body->append(static_cast<const char*>(buffer.data().data()), take);
            buffer.consume(take);
            remaining_ -= take;
            continue;
        }
        if (body == nullptr) {
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, discarded.size()));
            auto [ec, n] = co_await connection.socket_.async_read_some(asio::buffer(discarded.data(), size), useTuple);
            remaining_ -= n;
            if (ec) co_return ec == asio::error::eof ? bhttp::error::partial_message : ec;
            continue;
        }
        const std::size_t at = body->size();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, 64 * 1024));
        body->resize(at + want);
        auto [ec, n] = co_await connection.socket_.async_read_some(asio::buffer(body->data() + at, want), useTuple);
        body->resize(at + n);
        remaining_ -= n;
        if (ec) co_return ec == asio::error::eof ? bhttp::error::partial_message : ec;
    }
    co_return error_code{};
}

// The handler's reply, or nothing when the client closed its connection
// while the handler waited: the handler is then cancelled, so that what it
// holds (a bus connection) is given back at once rather than when the bus
// answers. The handler runs inline, in this coroutine; a hang-up cancels
// what it waits on through the coroutine's cancellation slot.
asio::awaitable<std::optional<Reply>> Connection::Exchange::callHandler(Request request) {
    auto& watch = connection_->watch_;
    handlerRunning_ = true;
    struct Finished {
        Exchange& exchange;
        ~Finished() {
            exchange.handlerRunning_ = false;
            exchange.connection_->watch_.disarm();
        }
    } finished{*this};
    std::exception_ptr failure;
    std::optional<Reply> reply;
    try {
        reply = co_await connection_->server_->handler_(std::move(request));
    } catch (...) {
        failure = std::current_exception();
    }
    if (watch.hungUp()) {
        // The cancellation was delivered; the next request starts afresh.
        watch.clear();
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
void Connection::Exchange::watchForHangUp() {
    if (!handlerRunning_) return;
    asio::post(connection_->socket_.get_executor(), [self = shared_from_this()] {
        if (self->handlerRunning_) self->connection_->watch_.arm();
    });
}

// The rest of a body the handler did not read, dropped as it arrives, so
// that the next request can be parsed.
asio::awaitable<bool> Connection::Exchange::discardBody() {
    const error_code ec = chunked_ ? co_await readChunkedBody(nullptr, nullptr) : co_await readSizedBody(nullptr);
    if (connection_->buffer_.size() == 0) connection_->buffer_.shrink_to_fit();
    co_return !ec;
}

// A refusal that ends the connection.
asio::awaitable<void> Connection::Exchange::refuse(Reply reply) {
    connection_->expiresAfter(connection_->limits().writeTimeout);
    auto wire = toWire(reply, 11, false);
    co_await asio::async_write(connection_->socket_, asio::buffer(wire), useTuple);
}

// Sent directly: a reply this small goes into the socket at once, and a
// completion through the loop would cost a turn of it. The loop is waited
// on only for what the socket does not take.
asio::awaitable<bool> Connection::Exchange::write(Reply reply) {
    auto& socket = connection_->socket_;
    auto wire = toWire(reply, version_, keepAlive_);
    std::size_t sent = 0;
    while (sent < wire.size()) {
        const ssize_t n =
            ::send(socket.native_handle(), wire.data() + sent, wire.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
        break;
    }
    if (sent == wire.size()) co_return true;
    connection_->expiresAfter(connection_->limits().writeTimeout);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(wire.data() + sent, wire.size() - sent), useTuple);
    co_return !ec;
}

}  // namespace userserver::http
