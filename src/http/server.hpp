#pragma once
// The HTTP/1.1 listener on Beast: accepts connections and serves each one
// (http/connection.hpp) until it ends or the listener closes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <boost/intrusive/set.hpp>

#include "http/connection.hpp"
#include "http/connection_host.hpp"

namespace userserver::http {

class Server;

// A connection whose request head has not come whole: one just accepted,
// or one kept alive that has waited a while for its next request. Its
// descriptor, its time limit, what it sent of a head so far, and its place
// in the listener's epoll set. The Connection, with its socket on the loop,
// its buffer and its coroutine, is made when the head is in (nginx waits
// the same way), so that many clients that say nothing, or only the start
// of a head, cost little more than their descriptors.
class Arrival final : public EpollSet::Member, public boost::intrusive::set_base_hook<> {
public:
    Arrival(Server& server, int fd, Peer peer, Clock::time_point since, Clock::time_point deadline, bool parked)
        : fd(fd), peer(peer), parked(parked), since(since), deadline(deadline), server_(server) {}

    const int fd;
    const Peer peer;
    // A kept-alive connection handed back (Server::park), not a new one.
    const bool parked;
    // It has waited for its head since then (the accept, or the end of its
    // last request), and the whole head must have come by `deadline`,
    // whatever arrives meanwhile.
    const Clock::time_point since;
    const Clock::time_point deadline;
    // The part of a head that has come.
    std::string head;

    // In the waiting set, the first due first.
    bool operator<(const Arrival& other) const { return deadline < other.deadline; }

private:
    void onEvents(std::uint32_t events) override;

    Server& server_;
};

class Server final : public ConnectionHost, public std::enable_shared_from_this<Server> {
public:
    // Binds a listening socket on the IPv4 address and port and serves every
    // request through the handler. Throws core::Failure when it cannot bind.
    // Its time limits run on `clock`.
    static std::shared_ptr<Server> bind(asio::any_io_executor executor, const std::string& address, std::int64_t port,
                                        Handler handler, ServerLimits limits = {}, Clock& clock = Clock::steady());

    std::string address() const;
    unsigned short port() const;

    // Connections in the waiting set: whose head has not come whole, or
    // kept alive and parked.
    std::size_t waiting() const { return arrivals_.size() + parked_.size(); }

    // Stops accepting and drops idle connections; with force, connections
    // with a request in progress are dropped too.
    asio::awaitable<void> close(bool force);

    ~Server();

    // For the connections and arrivals of this server.
    void handBack(int fd, const void* from, std::string_view bytes) override;
    void headsOverBudget(const void* grown) override;
    // More of an arrival's head, or its close, came.
    void hear(Arrival& arrival);

private:
    Server(asio::any_io_executor executor, asio::io_context::executor_type ioExecutor, Handler handler,
           ServerLimits limits, Clock& clock);
    asio::awaitable<void> acceptLoop();
    void arrive(int fd, Peer peer);
    void admit(Arrival& arrival, std::string_view head);
    // Adds `piece` to the arrival's head; true once the head is whole or at
    // its limit, to be admitted.
    bool headGrows(Arrival& arrival, std::string_view piece);
    void drop(Arrival& arrival);
    void forget(Arrival& arrival);
    // The arrival in the waiting set; null when the set would not take it.
    // `watched`: the set holds the descriptor already, for a hang-up watch.
    Arrival* wait(int fd, Peer peer, Clock::time_point since, Clock::time_point deadline, std::string_view head,
                  bool parked = false, bool watched = false);
    // Of the connections in the waiting set, the one whose deadline comes
    // first; null when there are none.
    Arrival* firstDue();
    void open(int fd, Peer peer, Clock::time_point since, Clock::time_point deadline, std::string_view head);
    // Hands a kept-alive connection's descriptor to the waiting set; false
    // when the set refuses it, and the connection goes on as it was.
    bool park(Connection& connection);
    void makeReactorStates();
    void startWatchdog();
    asio::awaitable<void> watchdog();
    // Out of descriptors: closes up to `most` of the connections that made
    // the least progress (see shedding.cpp); how many it closed.
    std::size_t shed(std::size_t most);
    void dropOldHeads();

    asio::any_io_executor executor_;
    // The same loop's own executor, on which the connections' sockets are.
    asio::io_context::executor_type ioExecutor_;
    asio::ip::tcp::acceptor acceptor_;
    PhaseQueues queues_;
    // New arrivals, and the kept-alive connections parked, each in the order
    // of their deadlines, whatever the order they come in.
    using Arrivals = boost::intrusive::multiset<Arrival, boost::intrusive::constant_time_size<true>>;
    Arrivals arrivals_;
    Arrivals parked_;
    // The parked arrivals whose connection's read has not resumed yet, by
    // descriptor: what that read took comes before anything the arrival
    // hears (handBack). Each lives for a turn of the loop or so.
    struct HandBack {
        const void* from;
        Arrival* arrival;
        bool heard = false;
    };
    std::unordered_map<int, HandBack> handBacks_;
    // The socket states the loop's reactor has made in all (see
    // makeReactorStates).
    std::size_t reactorStates_ = 0;
    bool watchdogRunning_ = false;
    // Arrivals' heads over budget wait for the next turn of the loop to be
    // dropped: not while the set tells its members of their events. The
    // head that grew last is kept.
    bool headDropPosted_ = false;
    const void* newestHead_ = nullptr;
};

}  // namespace userserver::http
