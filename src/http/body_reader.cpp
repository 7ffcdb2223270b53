// The body of a request: read whole for the handler, within its share of
// the listener's budget, or dropped as it arrives when nobody reads it.

#include <algorithm>
#include <utility>

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "core/use_tuple.hpp"
#include "http/exchange.hpp"
#include "http/fault_report.hpp"
#include "http/reply_wire.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace userserver::http {

namespace bhttp = boost::beast::http;
using boost::system::error_code;
using core::useTuple;

namespace {

// The request itself is malformed (as opposed to the peer going away).
bool isFramingError(const error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// What a chunked body's reader reports when the budget cannot grow its
// share: not one of the parser's own errors.
const error_code overBudget = make_error_code(boost::system::errc::not_enough_memory);

}  // namespace

// The handler's way to the body. Its time limit holds only while the body
// arrives: the handler itself may then take as long as it needs.
asio::awaitable<std::string> Connection::Exchange::readBody() {
    auto self = shared_from_this();
    // Once the reply is written the stream belongs to the next request.
    if (!handlerRunning_) throw BodyReadFailure("Failed to receive the request body: the request is over");
    if (body_ != BodyOutcome::NotAsked) co_return std::string();
    body_ = BodyOutcome::Reading;
    std::string body;
    const Received received = co_await receiveBody(&body);
    body_ = received.outcome;
    switch (received.outcome) {
        case BodyOutcome::Read: co_return body;
        case BodyOutcome::Refused: throw BodyBudgetExhausted();
        case BodyOutcome::TooLarge: throw BodyTooLarge();
        case BodyOutcome::Broken:
            connection_->server_->clientFaults_.brokenFraming(method_, targetText(Request(self)),
                                                              received.ec.message());
            throw BrokenFraming("Bad request: " + received.ec.message());
        default: throw BodyReadFailure("Failed to receive the request body: " + received.ec.message());
    }
}

asio::awaitable<Connection::Exchange::Received> Connection::Exchange::receiveBody(std::string* body) {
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
    if (remaining_ > maxBodyBytes) co_return Received{BodyOutcome::TooLarge};
    // A body of announced size gets its whole share before a byte of it is
    // read; a chunked one grows its share as it arrives.
    BodyShare share(connection.server_->bodyBudget_);
    if (!share.growTo(remaining_)) co_return Received{BodyOutcome::Refused};
    if (!bodyLeftStream() && expectsContinue(parser_)) {
        connection.expiresAfter(connection.limits().writeTimeout);
        auto [ec, n] = co_await asio::async_write(connection.socket_, asio::buffer(continueWire), useTuple);
        if (ec) co_return Received{BodyOutcome::Lost, ec};
    }
    const error_code ec = parser_.chunked() ? co_await readChunkedBody(body, &share) : co_await readSizedBody(body);
    if (!ec) co_return Received{BodyOutcome::Read};
    if (ec == overBudget) co_return Received{BodyOutcome::Refused, ec};
    if (ec == bhttp::error::body_limit) co_return Received{BodyOutcome::TooLarge, ec};
    co_return Received{isFramingError(ec) ? BodyOutcome::Broken : BodyOutcome::Lost, ec};
}

// A chunked body through the parser, whose pieces go into `body` (or
// nowhere, when it is null) as they are parsed, within the body's share.
asio::awaitable<error_code> Connection::Exchange::readChunkedBody(std::string* body, BodyShare* share) {
    parser_.body_limit(maxBodyBytes);
    parser_.eager(true);
    auto onChunk = [body, share](std::uint64_t, std::string_view data, error_code& ec) -> std::size_t {
        if (body == nullptr) return data.size();
        const std::uint64_t needed = body->size() + data.size();
        if (share != nullptr && needed > share->bytes()) {
            // Doubling keeps the number of steps small for a large body.
            const std::uint64_t step = std::max<std::uint64_t>(share->bytes(), 16 * 1024);
            if (!share->growTo(std::min<std::uint64_t>(std::max(needed, share->bytes() + step), maxBodyBytes)) &&
                !share->growTo(needed)) {
                ec = overBudget;
                return 0;
            }
        }
        body->append(data);
        return data.size();
    };
    parser_.on_chunk_body(onChunk);
    connection_->expiresAfter(connection_->limits().bodyTimeout);
    co_return co_await feed(Until::MessageDone);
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

// The rest of a body the handler did not read, dropped as it arrives, so
// that the next request can be parsed.
asio::awaitable<bool> Connection::Exchange::discardBody() {
    const error_code ec =
        parser_.chunked() ? co_await readChunkedBody(nullptr, nullptr) : co_await readSizedBody(nullptr);
    if (connection_->buffer_.size() == 0) connection_->buffer_.shrink_to_fit();
    co_return !ec;
}

}  // namespace userserver::http
