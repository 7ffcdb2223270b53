#pragma once
// What a connection needs of the listener that accepted it (server.hpp), and
// no more: its limits and clock, the body budget, the count of client
// faults, the handler, whether it is closing, its epoll set, and its
// connections, all and by phase.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "http/body_budget.hpp"
#include "http/clock.hpp"
#include "http/epoll_set.hpp"
#include "http/fault_report.hpp"
#include "http/message.hpp"
#include "http/server_limits.hpp"

namespace userserver::http {

class Connection;
struct PhaseQueues;

// The client's IPv4 address, in network byte order: bodies that share it
// share their fair part of the body budget.
using Peer = std::uint32_t;

class ConnectionHost {
public:
    ConnectionHost(const ConnectionHost&) = delete;
    ConnectionHost& operator=(const ConnectionHost&) = delete;

    const ServerLimits& limits() const { return limits_; }
    Clock::time_point now() const { return clock_.now(); }
    BodyBudget& bodyBudget() { return bodyBudget_; }
    ClientFaults& clientFaults() { return clientFaults_; }
    const Handler& handler() const { return handler_; }
    // Closing: no request is begun, none is kept alive.
    bool closed() const { return closed_; }
    EpollSet& epollSet() { return epollSet_; }
    // The connections, all and by phase (connection.hpp).
    PhaseQueues& queues() { return queues_; }
    // What a connection's buffer holds at most.
    std::size_t bufferBytes() const { return limits_.maxHeaderBytes + limits_.maxFramingBytes; }

    // Connections alive.
    void made() { ++live_; }
    void ended() { --live_; }
    // What a head not yet whole holds went from `from` bytes to `to`; when
    // it grew past the heads' budget, others make room (headsOverBudget).
    void headHolds(std::size_t from, std::size_t to, const void* grown) {
        headBytes_ += to - from;
        if (to > from && headBytes_ > limits_.headBudgetBytes) headsOverBudget(grown);
    }

    // What the connection `from`, parked with the descriptor `fd`, read
    // before its park and saw after it: the start of the head that the
    // descriptor's arrival waits for. Called once, as its read resumes, with
    // nothing when the park ended the read.
    virtual void handBack(int fd, const void* from, std::string_view bytes) = 0;
    // Closes the heads that have waited longest, other than `grown`, until
    // the heads fit their budget again.
    virtual void headsOverBudget(const void* grown) = 0;

protected:
    // `queues` is the host's own, made after this part of it.
    ConnectionHost(const boost::asio::any_io_executor& executor, Handler handler, ServerLimits limits, Clock& clock,
                   PhaseQueues& queues)
        : limits_(limits),
          clock_(clock),
          handler_(std::move(handler)),
          bodyBudget_(limits.bodyBudgetBytes, clock, limits.giveWayAfter, limits.bodyMinRate),
          clientFaults_(clock),
          epollSet_(executor),
          queues_(queues) {}
    ~ConnectionHost() = default;

    const ServerLimits limits_;
    Clock& clock_;
    const Handler handler_;
    BodyBudget bodyBudget_;
    ClientFaults clientFaults_;
    // Outlives everything in the set: the server's own members go first.
    EpollSet epollSet_;
    PhaseQueues& queues_;
    std::size_t live_ = 0;
    // Bytes of heads not yet whole, in arrivals and connections.
    std::size_t headBytes_ = 0;
    bool closed_ = false;
};

}  // namespace userserver::http
