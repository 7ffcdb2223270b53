#pragma once
// One accepted HTTP/1.1 connection: a coroutine that serves one request
// after another while the connection is kept alive. What outlives a request
// is here (the socket, unparsed bytes, the time limit, the hang-up watch);
// each request's own state lives with its exchange (exchange.hpp).

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/intrusive/list.hpp>

#include "http/body_budget.hpp"
#include "http/hang_up_watch.hpp"
#include "http/message.hpp"

namespace userserver::http {

struct ServerLimits {
    // From the end of one request (or the accept) until the whole next
    // request head is in, whatever arrives meanwhile; covers idle keep-alive
    // connections and clients that send their headers slowly.
    std::chrono::seconds headerTimeout{30};
    // Receiving a body: the longest wait for its next bytes, and the time
    // it may take in all. A body that stops arriving for so long (nginx's
    // client_body_timeout also counts between reads), or that trickles for
    // longer, is cut (408).
    std::chrono::seconds bodyStall{10};
    std::chrono::seconds bodyTimeout{60};
    // A connection kept alive that has waited so long for its next request
    // goes back to the listener's waiting set, where it costs what a silent
    // one does. Not at once: a client that goes on sending requests would
    // pay for the way back and forth on each.
    std::chrono::seconds parkAfter{1};
    // Sending a reply, or the go-ahead for a body.
    std::chrono::seconds writeTimeout{30};
    // The request line and headers together.
    std::uint32_t maxHeaderBytes = 16 * 1024;
    // What may wait unparsed while a body is read: a chunk-size line with
    // its extensions, or the trailers.
    std::uint32_t maxFramingBytes = 4 * 1024;
    // What the bodies being received may take together (each one is at most
    // maxBodyBytes): sixteen of the largest, or thousands of usual ones.
    std::uint64_t bodyBudgetBytes = std::uint64_t(16) << 20;
    // After a reply that leaves a body unread, the connection is half-closed
    // and what the client still sends is read and dropped, so that the
    // client, still writing, reads the reply instead of a reset. For so
    // long without a byte, so long in all, and so many bytes at most: after
    // a refusal of a well-formed request, whose client may be sending a
    // large body in good faith, and after a head or framing that could not
    // be read, from which little is worth reading.
    std::chrono::seconds lingerSilence{2};
    std::chrono::seconds lingerTotal{10};
    std::uint64_t lingerBytes = std::uint64_t(64) << 20;
    std::uint64_t faultLingerBytes = std::uint64_t(1) << 20;
};

// The client's IPv4 address, in network byte order: bodies that share it
// share their fair part of the body budget.
using Peer = std::uint32_t;

class Server;

// Unlinks itself from the server's list when it is destroyed, so ending a
// connection costs the same however many others are open.
using ConnectionHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

class Connection : public ConnectionHook, public std::enable_shared_from_this<Connection> {
public:
    // On the io_context's own executor: a type-erased one would take 48
    // bytes more in the socket and in each of its operations, which counts
    // for the thousands of connections that may sit idle.
    using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

    // `head` is what the client sent before the connection was made: the
    // start of its first request. The head's time limit runs on to
    // `deadline`.
    Connection(std::shared_ptr<Server> server, Socket socket, Peer peer, std::chrono::steady_clock::time_point deadline,
               std::string_view head);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Serves requests, from the first one, whose first bytes have come,
    // until the connection ends. The connection's hang-up watch is the
    // coroutine's cancellation slot.
    static void spawn(const std::shared_ptr<Connection>& connection);

    // A request is between its head and the end of its exchange.
    bool busy() const { return busy_; }
    // Waiting for a request whose head has not come whole, for the rest of
    // a body nobody reads, or lingering after a close; or reading a body
    // that has had no byte since `stalledBefore`: the first to go when
    // descriptors run out.
    bool evictable(std::chrono::steady_clock::time_point stalledBefore) const {
        return idle_ || (share_ != nullptr && cut_ == Cut::No && since_ <= stalledBefore);
    }
    // Closes it to make room; a body being read for a handler is cut, and
    // answered 408 with this detail.
    void evict();
    static constexpr std::string_view evictedBodyText =
        "The request body stopped arriving while the service ran out of connections: its connection was closed to "
        "make room for others";
    // Since when it has waited for what it waits for now; the read or write
    // under way must be done by deadline().
    std::chrono::steady_clock::time_point since() const { return since_; }
    std::chrono::steady_clock::time_point deadline() const { return deadline_; }
    bool overdue(std::chrono::steady_clock::time_point now) const { return deadline_ < now; }
    // Past its deadline: a body a handler reads is cut (the client gets 408),
    // anything else ends the connection.
    void expire();
    // Ends the connection; its coroutine sees its operation aborted.
    void close();
    // Kept alive and waiting since before `before` for a next request of
    // which nothing has come.
    bool parkable(std::chrono::steady_clock::time_point before) const { return betweenRequests_ && since_ < before; }
    // Hands the descriptor back to the listener's waiting set; the
    // connection, with its buffer and coroutine, ends. Made anew when the
    // next request comes. False when the set would not take it: the
    // connection then goes on waiting on the loop as it did.
    bool park();
    // Gives up the body being read so that another fits the budget: its
    // read ends at once, and the client gets 503.
    void giveWay();

private:
    // One request, from its head to its reply (exchange.hpp).
    class Exchange;

    // Serves requests until the connection ends. Takes the connection by
    // value: it lives as long as this coroutine.
    static boost::asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
    // What a read waits for: the first bytes of a next request (the
    // connection may be parked meanwhile), more of a head, or of a body.
    enum class Wait { BetweenRequests, WithinHead, WithinBody };
    boost::asio::awaitable<boost::system::error_code> readSome(Wait wait);
    boost::asio::awaitable<void> linger(std::uint64_t most);
    // A body begins to arrive, and bytes of it came.
    void bodyBegins();
    void progressed();

    // The read or write under way must be done by then, or the server's
    // watchdog closes the socket. A plain time stamp: arming a timer per
    // read and write would cost more than the rest of a small request.
    const ServerLimits& limits() const;
    void expiresAfter(std::chrono::seconds d) {
        since_ = std::chrono::steady_clock::now();
        deadline_ = since_ + d;
    }
    void noDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }

    std::shared_ptr<Server> server_;
    Socket socket_;
    const Peer peer_;
    // Bytes read and not yet parsed: the head, a body's framing, or what the
    // client sent early. Shrunk once a body is in, and while lingering.
    boost::beast::flat_buffer buffer_;
    std::chrono::steady_clock::time_point since_;
    std::chrono::steady_clock::time_point deadline_;
    // The body being received must be whole by then.
    std::chrono::steady_clock::time_point bodyUntil_;
    // The share of the body budget of the body being read for a handler.
    BodyShare* share_ = nullptr;
    bool busy_ = false;
    bool idle_ = false;
    bool betweenRequests_ = false;
    bool parked_ = false;
    // Dropping the rest of a body nobody reads.
    bool dropping_ = false;
    // Why the body being read for a handler was cut, if it was.
    enum class Cut { No, Stalled, Evicted };
    Cut cut_ = Cut::No;
    // Declared after the socket: leaves the watch set before the socket
    // closes.
    HangUpWatch watch_;
};

using ConnectionList = boost::intrusive::list<Connection, boost::intrusive::constant_time_size<false>>;

}  // namespace userserver::http
