// Who makes room when descriptors run out (phase.hpp).

#include <algorithm>
#include <array>
#include <vector>

#include <boost/asio/post.hpp>

#include "http/server.hpp"

namespace userserver::http {

namespace {

// The rule: by the connection's phase, or the arrival's bytes.
Shed shedRank(const Connection& connection, Clock::time_point now, const ServerLimits& limits) {
    if (now - connection.since() < limits.evictYoungerThan) return Shed::Stays;
    switch (connection.phase()) {
        case Phase::DroppingBody:
        case Phase::Lingering: return Shed::Nothing;
        case Phase::WithinHead: return Shed::PartialHead;
        case Phase::BetweenRequests: return Shed::KeptAlive;
        case Phase::ReadingBody:
            // A body cut already is answered as its reader resumes.
            if (connection.bodyCut()) return Shed::Stays;
            return connection.bodyTrickles() || now - connection.since() >= limits.evictBodyAfter ? Shed::SlowBody
                                                                                                  : Shed::Stays;
        default: return Shed::Stays;
    }
}

Shed shedRank(const Arrival& arrival, Clock::time_point now, const ServerLimits& limits) {
    if (now - arrival.since < limits.evictYoungerThan) return Shed::Stays;
    if (!arrival.head.empty()) return Shed::PartialHead;
    return arrival.parked ? Shed::KeptAlive : Shed::Nothing;
}

struct Candidate {
    Shed rank;
    Clock::time_point since;
    Connection* connection;
    Arrival* arrival;
};

}  // namespace

// Each queue is in the order its members began to wait (a body's, of its
// last progress), so of each the first `most` of a rank are enough, and its
// walk stops at the first that stays: the cost does not grow with the
// number of connections.
std::size_t Server::shed(std::size_t most) {
    const auto now = clock_.now();
    std::vector<Candidate> candidates;
    auto take = [&](auto& queue, auto candidate) {
        std::array<std::size_t, 4> taken{};
        for (auto& member : queue) {
            const Shed rank = shedRank(member, now, limits_);
            if (rank == Shed::Stays) break;
            auto& count = taken[static_cast<std::size_t>(rank)];
            if (count++ < most) candidates.push_back(candidate(member, rank));
            if (std::all_of(taken.begin(), taken.end(), [&](std::size_t n) { return n == 0 || n >= most; })) break;
        }
    };
    auto connection = [](Connection& c, Shed rank) { return Candidate{rank, c.since(), &c, nullptr}; };
    auto arrival = [](Arrival& a, Shed rank) { return Candidate{rank, a.since, nullptr, &a}; };
    take(queues_.dropping, connection);
    take(queues_.heads, connection);
    take(queues_.keptAlive, connection);
    take(queues_.tricklingBodies, connection);
    take(queues_.bodies, connection);
    take(arrivals_, arrival);
    take(parked_, arrival);
    const auto chosen = static_cast<std::ptrdiff_t>(std::min(most, candidates.size()));
    std::partial_sort(
        candidates.begin(), candidates.begin() + chosen, candidates.end(),
        [](const Candidate& a, const Candidate& b) { return a.rank != b.rank ? a.rank < b.rank : a.since < b.since; });
    for (auto it = candidates.begin(); it != candidates.begin() + chosen; ++it) {
        if (it->connection != nullptr)
            it->connection->evict();
        else
            drop(*it->arrival);
    }
    return static_cast<std::size_t>(chosen);
}

// Connections first, those that entered their head longest ago; closing
// one ends no member of the epoll set, so it may be done at once.
void Server::headsOverBudget(const void* grown) {
    newestHead_ = grown;
    for (auto it = queues_.heads.begin(); it != queues_.heads.end() && headBytes_ > limits_.headBudgetBytes;) {
        Connection& connection = *it++;
        if (&connection != grown) connection.evict();
    }
    if (headBytes_ <= limits_.headBudgetBytes || headDropPosted_) return;
    headDropPosted_ = true;
    asio::post(executor_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->dropOldHeads();
    });
}

// The arrivals are in the order their waits began.
void Server::dropOldHeads() {
    headDropPosted_ = false;
    for (Arrivals* list : {&arrivals_, &parked_}) {
        for (auto it = list->begin(); it != list->end() && headBytes_ > limits_.headBudgetBytes;) {
            Arrival& arrival = *it++;
            if (!arrival.head.empty() && &arrival != newestHead_) drop(arrival);
        }
    }
}

}  // namespace userserver::http
