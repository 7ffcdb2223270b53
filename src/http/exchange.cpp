#include "http/exchange.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "core/use_tuple.hpp"
#include "http/fault_report.hpp"
#include "http/reply_wire.hpp"
#include "http/request_target.hpp"
#include "http/router.hpp"
#include "text/ascii.hpp"

namespace userserver::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using core::useTuple;

bool isNetworkError(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
           ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor || ec == beast::error::timeout ||
           ec == bhttp::error::end_of_stream || ec == asio::error::not_connected ||
           ec == asio::error::connection_aborted || ec == asio::error::timed_out;
}

namespace {

// Framing that another parser on the way could read differently is
// refused outright, so that no body can carry a second request past us.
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

// The request's target, or why the request is refused before a handler
// sees it: framing that another parser on the way could read differently,
// or a target that is no address.
std::variant<RequestTarget, BadRequest> checkHead(const Parser& parser) {
    if (auto fault = ambiguousFraming(parser)) return BadRequest("Bad request: " + *fault);
    try {
        return parseRequestTarget(parser.get().target());
    } catch (BadRequest& e) {
        return std::move(e);
    }
}

}  // namespace

// The life of a request once its head is in: the checks no handler needs
// to make, the handler, and the reply; what follows it is next()'s to
// decide.
asio::awaitable<Connection::Exchange::Then> Connection::Exchange::handle() {
    auto self = shared_from_this();
    Connection& connection = *connection_;
    const auto& head = parser_.get();
    connection.version_ = head.version();
    keepAlive_ = head.keep_alive();
    if (!parser_.chunked()) remaining_ = parser_.content_length().value_or(0);
    method_ = head.method_string();
    // The router answers HEAD without a body; the listener's own replies
    // follow the same rule here.
    auto ownReply = [isHead = text::equalsIgnoringAsciiCase(method_, "HEAD")](unsigned status) {
        Reply reply = listenerReply(status);
        return isHead ? stripBody(std::move(reply)) : reply;
    };

    std::optional<Reply> reply;
    auto target = checkHead(parser_);
    if (const auto* refused = std::get_if<BadRequest>(&target)) {
        connection.host_->clientFaults().unparsable(refused->text(), refused->stackTrace());
        body_ = BodyOutcome::Broken;
        reply = ownReply(400);
    } else {
        auto& [path, rawPath, query] = std::get<RequestTarget>(target);
        path_ = std::move(path);
        rawPath_ = std::move(rawPath);
        query_ = std::move(query);
        try {
            reply = co_await callHandler(Request(self));
            if (!reply) co_return Then::Close;  // the client went away; nobody to answer
        } catch (const std::exception& e) {
            // A failure that the client's broken framing caused is the
            // client's, answered below.
            if (body_ != BodyOutcome::Broken)
                reportError(method_ + " " + targetText(Request(self)) + "\nError thrown by handler.", core::textOf(e),
                            core::stackTraceOf(e));
            reply = ownReply(500);
        }
        if (body_ == BodyOutcome::Broken) reply = ownReply(400);
    }

    const Then then = next();
    if (connection.host_->closed()) co_return then;
    const bool goesOn = then == Then::NextRequest || then == Then::SkipBodyThenNextRequest;
    if (!co_await write(toWire(*reply, parser_.get().version(), goesOn))) co_return Then::Close;
    if (then != Then::SkipBodyThenNextRequest) co_return then;
    co_return co_await discardBody() ? Then::NextRequest : Then::Close;
}

Connection::Exchange::Then Connection::Exchange::next() const {
    if (connection_->host_->closed() || body_ == BodyOutcome::Lost || body_ == BodyOutcome::Stalled) return Then::Close;
    // The parser knows where the body ends unless it stopped within it.
    const bool inStep = body_ != BodyOutcome::Broken &&
                        !(parser_.chunked() && (body_ == BodyOutcome::Refused || body_ == BodyOutcome::TooLarge));
    if (keepAlive_ && inStep) {
        if (bodyLeftStream()) return Then::NextRequest;
        // A body nobody read must still leave the stream before the next
        // request can be parsed; a large one, or one whose client waits for
        // a go-ahead it never got, ends the connection instead.
        if (remaining_ <= maxBodyBytes && !expectsContinue(parser_)) return Then::SkipBodyThenNextRequest;
    }
    // What the client still sends must not turn our close into a reset
    // that takes the reply with it.
    if (bodyLeftStream() && connection_->buffer_.size() == 0) return Then::Close;
    return body_ == BodyOutcome::Broken ? Then::LingerAfterFault : Then::Linger;
}

std::optional<std::string_view> Connection::Exchange::header(std::string_view name) const {
    const auto& head = parser_.get();
    auto it = head.find(name);
    if (it == head.end()) return std::nullopt;
    return it->value();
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
        reply = co_await connection_->host_->handler()(std::move(request));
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

// A refusal that ends the connection. Its status line has the version of
// the request line when that was read (an HTTP/1.0 client gets an HTTP/1.0
// reply), HTTP/1.1 when it was not: the same whether the head is refused
// here or by the parser, whichever checks a Beast version makes itself.
asio::awaitable<void> Connection::Exchange::refuse(Reply reply) {
    connection_->expiresAfter(connection_->limits().writeTimeout);
    auto wire = toWire(reply, parser_.get().version(), false);
    co_await asio::async_write(connection_->socket_, asio::buffer(wire), useTuple);
}

// Sent directly: a reply this small goes into the socket at once, and a
// completion through the loop would cost a turn of it. The loop is waited
// on only for what the socket does not take.
asio::awaitable<bool> Connection::Exchange::write(std::string wire) {
    auto& socket = connection_->socket_;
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
