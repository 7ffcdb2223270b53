// The body of a request: read whole for the handler, within its share of
// the listener's budget, or dropped as it arrives when nobody reads it.

#include <algorithm>
#include <tuple>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "core/use_tuple.hpp"
#include "http/exchange.hpp"
#include "http/fault_report.hpp"
#include "http/reply_wire.hpp"
#include "http/router.hpp"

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

// What a body's reader reports when the budget cannot grow its share: not
// one of the parser's own errors.
const error_code overBudget = make_error_code(boost::system::errc::not_enough_memory);

// Makes room in `body` for `more` bytes within its share. The share grows
// with what arrives, doubling (from 4 KiB) up to `ceiling`, so that a body
// of a few bytes costs little and a large one few steps; false when the
// budget has not even the bytes that came, from what is free or, with
// `others` GiveWay, as others give way.
bool makeRoom(std::string& body, std::size_t more, BodyShare& share, std::uint64_t ceiling, BodyShare::Others others) {
    const std::uint64_t needed = body.size() + more;
    if (share.gaveWay()) return false;
    if (needed > share.bytes()) {
        // Room ahead only from what is free; others give way only for the
        // bytes that came.
        const std::uint64_t step = std::max<std::uint64_t>({needed, 2 * share.bytes(), 4096});
        if (!share.growTo(std::max(needed, std::min(step, ceiling)), BodyShare::Others::Stay) &&
            !share.growTo(needed, others))
            return false;
    }
    body.reserve(static_cast<std::size_t>(share.bytes()));
    return true;
}

// Room for `more` bytes as others give way, or once one may, within the
// listener's wait for room (BodyShare::awaitGrowth): an error when none
// came (over budget), or when the connection was cut meanwhile.
asio::awaitable<error_code> awaitRoom(std::string* body, std::size_t more, BodyShare* share,
                                      std::chrono::milliseconds patience) {
    const std::uint64_t needed = body->size() + more;
    const BodyShare::Growth growth = co_await share->awaitGrowth(needed, patience);
    if (growth == BodyShare::Growth::Interrupted) co_return asio::error::operation_aborted;
    if (growth != BodyShare::Growth::Grown) co_return overBudget;
    body->reserve(static_cast<std::size_t>(share->bytes()));
    co_return error_code{};
}

}  // namespace

// The members of the connection that only a body's reading uses.

// From here on the watchdog cuts a body that stalls, and other bodies may
// take its share. One of announced size that came whole with its head is
// read without a wait on the socket, and nothing else runs meanwhile to
// see its phase: it stays in the handler's.
void Connection::bodyBegins(BodyShare* share, bool whole) {
    const auto now = this->now();
    bodyUntil_ = now + limits().bodyTimeout;
    bodyCame(now);
    if (share == nullptr) return;  // dropped: the phase stays DroppingBody
    share_ = share;
    cut_ = Cut::No;
    share->progressed(now, buffer_.size());  // what came with the head
    if (!whole) enter(Phase::ReadingBody);
}

void Connection::progressed(std::uint64_t bytes) {
    const auto now = this->now();
    bodyCame(now);
    // A stall cut that came too late to end a read is undone; an eviction
    // closed the socket and answered already.
    if (cut_ == Cut::Stalled) cut_ = Cut::No;
    if (phase_ != Phase::ReadingBody) return;
    share_->progressed(now, bytes);
    enter(Phase::ReadingBody);  // to the back of its queue, which is in the order of progress
}

void Connection::bodyCame(Clock::time_point now) {
    since_ = now;
    deadline_ = std::min(now + limits().bodyStall, bodyUntil_);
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

// The handler's way to the body. Its time limit holds only while the body
// arrives: the handler itself may then take as long as it needs.
asio::awaitable<std::string> Connection::Exchange::readBody(std::shared_ptr<Request::Source> self) {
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
        case BodyOutcome::Stalled: {
            const auto& limits = connection_->limits();
            if (connection_->cut_ == Cut::Evicted) throw BodyStalled(std::string(evictedBodyText));
            if (connection_->now() >= connection_->bodyUntil_)
                throw BodyStalled("The request body did not come whole within " +
                                  std::to_string(limits.bodyTimeout.count()) + " seconds");
            throw BodyStalled("The request body stopped arriving: nothing of it came for " +
                              std::to_string(limits.bodyStall.count()) + " seconds");
        }
        case BodyOutcome::Broken:
            connection_->host_->clientFaults().brokenFraming(method_, targetText(Request(self)), received.ec.message());
            throw BrokenFraming("Bad request: " + received.ec.message());
        default: throw BodyLost("Failed to receive the request body: " + received.ec.message());
    }
}

asio::awaitable<Connection::Exchange::Received> Connection::Exchange::receiveBody(std::string* body) {
    Connection& connection = *connection_;
    struct Settled {
        Exchange& exchange;
        ~Settled() {
            auto& connection = *exchange.connection_;
            connection.share_ = nullptr;
            if (connection.phase_ == Phase::ReadingBody) connection.enter(Phase::Handling);
            connection.noDeadline();
            // The buffer grew to take the body in pieces; a request that
            // now waits on the bus should not keep that memory.
            if (connection.buffer_.size() == 0) connection.buffer_.shrink_to_fit();
            exchange.watchForHangUp();
        }
    } settled{*this};
    if (remaining_ > maxBodyBytes) co_return Received{BodyOutcome::TooLarge};
    // One that could never fit is refused before a byte of it is read.
    if (remaining_ > connection.host_->bodyBudget().limit()) co_return Received{BodyOutcome::Refused};
    BodyShare share(connection.host_->bodyBudget(), connection.peer_, [&connection] { connection.giveWay(); });
    error_code ec;
    if (!bodyLeftStream() && expectsContinue(parser_)) {
        connection.expiresAfter(connection.limits().writeTimeout);
        std::size_t sent = 0;
        std::tie(ec, sent) = co_await asio::async_write(connection.socket_, asio::buffer(continueWire), useTuple);
    }
    // Not one conditional expression: GCC 12 evaluates both of its co_awaits
    // when it is assigned.
    if (!ec && parser_.chunked()) {
        ec = co_await readChunkedBody(body, &share);
    } else if (!ec) {
        ec = co_await readSizedBody(body, &share);
    }
    // A read that was done before its cancellation came still lost the
    // share it was done in.
    if (share.gaveWay()) co_return Received{BodyOutcome::Refused, overBudget};
    if (!ec) co_return Received{BodyOutcome::Read};
    if (ec == overBudget) co_return Received{BodyOutcome::Refused, ec};
    // Its read was ended from outside: it stalled, or was evicted.
    if (connection.cut_ != Cut::No) co_return Received{BodyOutcome::Stalled, ec};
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
        // Within the parser's callback, which cannot wait.
        if (!makeRoom(*body, data.size(), *share, maxBodyBytes, BodyShare::Others::GiveWay)) {
            ec = overBudget;
            return 0;
        }
        body->append(data);
        return data.size();
    };
    parser_.on_chunk_body(onChunk);
    connection_->bodyBegins(share, false);
    co_return co_await feed(Until::MessageDone);
}

// A body of announced size, without the parser: what came with the head,
// then straight from the socket into `body`, within the body's share, or
// nowhere, when it is null. Room that is not free it waits for.
asio::awaitable<error_code> Connection::Exchange::readSizedBody(std::string* body, BodyShare* share) {
    Connection& connection = *connection_;
    auto& buffer = connection.buffer_;
    const std::uint64_t ceiling = (body != nullptr ? body->size() : 0) + remaining_;
    const auto patience = connection.limits().roomWait;
    connection.bodyBegins(share, buffer.size() >= remaining_);
    while (remaining_ > 0) {
        if (buffer.size() > 0) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buffer.size()));
            if (body != nullptr) {
                if (!makeRoom(*body, take, *share, ceiling, BodyShare::Others::Stay)) {
                    // A body that waits is one the listener sees, whole or not.
                    if (connection.phase_ != Phase::ReadingBody) connection.enter(Phase::ReadingBody);
                    if (auto ec = co_await awaitRoom(body, take, share, patience)) co_return ec;
                }
                body->append(static_cast<const char*>(buffer.data().data()), take);
            }
            buffer.consume(take);
            remaining_ -= take;
            continue;
        }
        if (body == nullptr) {
            auto [ec, n] = co_await connection.dropSome(remaining_);
            remaining_ -= n;
            if (ec) co_return ec == asio::error::eof ? bhttp::error::partial_message : ec;
            connection.progressed(n);
            continue;
        }
        // Into the room the share has; more room once that is full.
        if (share->gaveWay()) co_return overBudget;
        if (body->size() >= share->bytes() && !makeRoom(*body, 1, *share, ceiling, BodyShare::Others::Stay)) {
            if (auto ec = co_await awaitRoom(body, 1, share, patience)) co_return ec;
        }
        const std::size_t at = body->size();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, share->bytes() - at));
        body->resize(at + want);
        auto [ec, n] = co_await connection.socket_.async_read_some(asio::buffer(body->data() + at, want), useTuple);
        body->resize(at + n);
        remaining_ -= n;
        if (ec) co_return ec == asio::error::eof ? bhttp::error::partial_message : ec;
        connection.progressed(n);
    }
    co_return error_code{};
}

// The rest of a body the handler did not read, dropped as it arrives, so
// that the next request can be parsed.
// Meanwhile the connection is as idle as one between requests: the first
// to go when descriptors run out.
asio::awaitable<bool> Connection::Exchange::discardBody() {
    struct Dropping {
        Connection& connection;
        explicit Dropping(Connection& c) : connection(c) { connection.enter(Phase::DroppingBody); }
        ~Dropping() { connection.enter(Phase::Handling); }
    } dropping(*connection_);
    const error_code ec =
        parser_.chunked() ? co_await readChunkedBody(nullptr, nullptr) : co_await readSizedBody(nullptr, nullptr);
    if (connection_->buffer_.size() == 0) connection_->buffer_.shrink_to_fit();
    co_return !ec;
}

}  // namespace userserver::http
