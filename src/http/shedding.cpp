// Who makes room when descriptors run out (shedding.hpp).

#include "http/shedding.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "http/server.hpp"

namespace userserver::http {

Shed Connection::shedRank(Clock::time_point now) const {
    if (now - since_ < limits().evictYoungerThan) return Shed::Stays;
    if (idle_ && dropping_) return Shed::Nothing;
    if (idle_) return betweenRequests_ ? Shed::KeptAlive : Shed::PartialHead;
    // A body read for a handler, cut already or not.
    if (share_ != nullptr && cut_ == Cut::No && now - since_ >= limits().evictBodyAfter) return Shed::SlowBody;
    return Shed::Stays;
}

namespace {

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

std::size_t Server::shed(std::size_t most) {
    const auto now = clock_.now();
    std::vector<Candidate> candidates;
    for (auto& connection : connections_) {
        const Shed rank = connection.shedRank(now);
        if (rank != Shed::Stays) candidates.push_back({rank, connection.since(), &connection, nullptr});
    }
    // The waiting lists are in the order their waits began: of each rank
    // the first `most` are enough, and the walk stops at the arrivals of a
    // moment ago.
    for (Arrivals* list : {&arrivals_, &parked_}) {
        std::array<std::size_t, 4> taken{};
        for (auto& arrival : *list) {
            const Shed rank = shedRank(arrival, now, limits_);
            if (rank == Shed::Stays) break;
            auto& count = taken[static_cast<std::size_t>(rank)];
            if (count++ < most) candidates.push_back({rank, arrival.since, nullptr, &arrival});
        }
    }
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

}  // namespace userserver::http
