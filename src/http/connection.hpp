#pragma once
// One accepted HTTP/1.1 connection: a coroutine that serves one request
// after another while the connection is kept alive. What outlives a request
// is here (the socket, unparsed bytes, the time limit, the hang-up watch);
// each request's own state lives with its exchange (exchange.hpp).

#include <chrono>
#include <cstdint>
#include <memory>
#include <tuple>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/intrusive/list.hpp>

#include "http/connection_host.hpp"
#include "http/hang_up_watch.hpp"
#include "http/phase.hpp"

namespace userserver::http {

// Each unlinks itself from the listener's list when the connection is
// destroyed (or, for its phase's queue, leaves the phase), so ending a
// connection costs the same however many others are open: the list of all
// connections, and the queue of the connections in its phase.
using ConnectionHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
struct PhaseTag;
using PhaseHook = boost::intrusive::list_base_hook<boost::intrusive::tag<PhaseTag>,
                                                   boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

class Connection : public ConnectionHook, public PhaseHook, public std::enable_shared_from_this<Connection> {
public:
    // On the io_context's own executor: a type-erased one would take 48
    // bytes more in the socket and in each of its operations, which counts
    // for the thousands of connections that may sit idle.
    using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

    // `head` is what the client sent before the connection was made: the
    // start of its first request, waited for since `since`. The head's time
    // limit runs on to `deadline`.
    Connection(std::shared_ptr<ConnectionHost> host, Socket socket, Peer peer, Clock::time_point since,
               Clock::time_point deadline, std::string_view head);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Makes the connection and serves requests on it, from the first one,
    // whose first bytes have come, until it ends. The connection's hang-up
    // watch is the coroutine's cancellation slot. co_spawn starts the
    // coroutine at once, inside this call (Boost 1.81).
    static void start(std::shared_ptr<ConnectionHost> host, Socket socket, Peer peer, Clock::time_point since,
                      Clock::time_point deadline, std::string_view head);

    Phase phase() const { return phase_; }
    // A request is between its head and the end of its exchange.
    bool busy() const {
        return phase_ == Phase::Handling || phase_ == Phase::ReadingBody || phase_ == Phase::DroppingBody;
    }
    // The body being read for a handler was cut (stalled or evicted), and
    // its reader has not resumed yet.
    bool bodyCut() const { return cut_ != Cut::No; }
    // The body being read for a handler trickles (BodyShare::trickles), as
    // of its last bytes.
    bool bodyTrickles() const { return share_ != nullptr && share_->trickling(); }
    // Closes it to make room; a body being read for a handler is cut, and
    // answered 408 (listenerReply).
    void evict();
    // Since when it has waited for what it waits for now.
    Clock::time_point since() const { return since_; }
    bool overdue(Clock::time_point now) const { return deadline_ < now; }
    // Past its deadline: a body a handler reads is cut (the client gets 408),
    // anything else ends the connection.
    void expire();
    // Ends the connection; its coroutine sees its operation aborted.
    void close();
    // Kept alive and waiting since before `before` for a next request of
    // which nothing has come.
    bool parkable(Clock::time_point before) const { return phase_ == Phase::BetweenRequests && since_ < before; }
    // Parking hands the descriptor back to the listener's waiting set: the
    // listener puts the descriptor into its waiting set (taking over the
    // hang-up watch's registration of it when it has one: the set takes a
    // descriptor once), and tells the connection parked(), with which it
    // ends, buffer and coroutine; it is made anew when the next request
    // comes. A set that refuses the descriptor leaves the connection as it
    // was, waiting on the loop.
    int descriptor() { return socket_.native_handle(); }
    bool watched() const { return watch_.inSet(); }
    Peer peer() const { return peer_; }
    // Its head's time limit.
    Clock::time_point deadline() const { return deadline_; }
    void parked();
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
    boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> dropSome(std::uint64_t most);
    // A body begins to arrive, read within `share` for a handler or, when
    // it is null, dropped (`whole`: all of it is in the buffer already);
    // bytes of it came, and then. Defined beside their callers, in
    // body_reader.cpp.
    void bodyBegins(BodyShare* share, bool whole);
    void progressed(std::uint64_t bytes);
    void bodyCame(Clock::time_point now);
    // The one place where the phase changes; the listener's queues follow.
    // Closed and Parked are final: a coroutine that resumes late does not
    // bring its connection back.
    void enter(Phase next);
    // Into the listener's queue of its phase, at the back.
    void queue();
    // Tells the listener what it holds of a head not yet whole.
    void countHead();

    const ServerLimits& limits() const { return host_->limits(); }
    // The read or write under way must be done within `d`, or the server's
    // watchdog ends it. A plain time stamp: arming a timer per read and
    // write would cost more than the rest of a small request.
    void expiresAfter(std::chrono::seconds d) {
        since_ = now();
        deadline_ = since_ + d;
    }
    Clock::time_point now() const { return host_->now(); }
    void noDeadline() { deadline_ = Clock::time_point::max(); }

    std::shared_ptr<ConnectionHost> host_;
    Socket socket_;
    const Peer peer_;
    // Bytes read and not yet parsed: the head, a body's framing, or what the
    // client sent early. Shrunk once a body is in, and while lingering.
    boost::beast::flat_buffer buffer_;
    Clock::time_point since_;
    Clock::time_point deadline_;
    // The body being received must be whole by then.
    Clock::time_point bodyUntil_;
    // The share of the body budget of the body being read for a handler,
    // from bodyBegins to the end of its reading (the phase is ReadingBody
    // unless the body came whole with its head).
    BodyShare* share_ = nullptr;
    Phase phase_;
    // Parked: the descriptor it handed back, until its read resumes.
    int parkedFd_ = -1;
    // What it holds of a head not yet whole, as the listener counts it.
    std::size_t headBytes_ = 0;
    // The version of the request line being served.
    unsigned version_ = 11;
    // Why the body being read for a handler was cut, if it was: what its
    // reader, once it resumes, answers.
    enum class Cut : std::uint8_t { No, Stalled, Evicted };
    Cut cut_ = Cut::No;
    // Declared after the socket: leaves the watch set before the socket
    // closes.
    HangUpWatch watch_;
};

using ConnectionList = boost::intrusive::list<Connection, boost::intrusive::base_hook<ConnectionHook>,
                                              boost::intrusive::constant_time_size<false>>;
// The connections in one phase, in the order they entered it (a body that
// makes progress enters its phase anew).
using PhaseQueue = boost::intrusive::list<Connection, boost::intrusive::base_hook<PhaseHook>,
                                          boost::intrusive::constant_time_size<false>>;

// A listener's connections: all of them, each of which links itself in as
// it is made, and by phase, each queue in the order they entered it, kept
// by Connection::enter: kept alive between requests (to be parked), within
// a head, reading a body for a handler (in the order of their last
// progress; those that trickle apart), and dropping what nobody reads (a
// body's rest, or lingering).
struct PhaseQueues {
    ConnectionList all;
    PhaseQueue keptAlive;
    PhaseQueue heads;
    PhaseQueue bodies;
    PhaseQueue tricklingBodies;
    PhaseQueue dropping;
};

}  // namespace userserver::http
