#include "http/body_budget.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace userserver::http {

namespace {

constexpr Clock::duration second = std::chrono::seconds(1);
constexpr Clock::duration quarter = second / 4;
// Of the bodies that arrive, those looked at for whether they trickle by
// now, beyond those chosen already.
constexpr int lookAhead = 4;

}  // namespace

BodyShare::BodyShare(BodyBudget& budget, std::uint32_t peer, std::function<void()> giveWay)
    : budget_(budget),
      peer_(peer),
      giveWay_(std::move(giveWay)),
      began_(budget.clock_.now()),
      lastProgress_(began_),
      quarterStart_(began_) {}

BodyShare::~BodyShare() {
    if (gaveWay_ || bytes_ == 0) return;
    budget_.hold(*this, bytes_, false);
    budget_.give(bytes_);
}

bool BodyShare::growTo(std::uint64_t bytes, Others others) {
    if (grow(bytes, others)) return true;
    if (!gaveWay_ && others == Others::GiveWay) budget_.refused();
    return false;
}

bool BodyShare::grow(std::uint64_t bytes, Others others) {
    if (bytes <= bytes_) return !gaveWay_;
    if (gaveWay_ || !budget_.take(*this, bytes - bytes_, others)) return false;
    budget_.hold(*this, bytes - bytes_, true);
    bytes_ = bytes;
    return true;
}

void BodyShare::progressed(Clock::time_point when, std::uint64_t bytes) {
    if (when - quarterStart_ >= second) {
        std::fill(std::begin(quarterBytes_), std::end(quarterBytes_), 0);
        quarterStart_ = when;
    }
    for (; when - quarterStart_ >= quarter; quarterStart_ += quarter) {
        quarter_ = (quarter_ + 1) % quarters;
        quarterBytes_[quarter_] = 0;
    }
    quarterBytes_[quarter_] += bytes;
    lastProgress_ = std::max(lastProgress_, when);
    const bool trickled = std::exchange(trickling_, trickles(when));
    if (bytes_ == 0 || gaveWay_) return;
    budget_.requeue(*this);
    // One that waits for room may take its share now.
    if (trickling_ && !trickled) budget_.wakeFirst();
}

// The quarters that have passed since the current one began are out of
// the last second.
std::uint64_t BodyShare::recentBytes(Clock::time_point now) const {
    const auto passed = std::min<std::int64_t>(quarters, std::max<std::int64_t>(0, (now - quarterStart_) / quarter));
    std::uint64_t sum = 0;
    for (std::int64_t i = 0; i < quarters - passed; ++i) sum += quarterBytes_[(quarter_ - i + quarters) % quarters];
    return sum;
}

bool BodyShare::trickles(Clock::time_point now) const {
    return now - began_ >= second / 2 && recentBytes(now) < budget_.minRate_;
}

// Its bytes of the last second fall as their quarters pass out of it: with
// `passed` quarters gone since the current one began, the newest
// quarters - passed are left.
Clock::time_point BodyShare::givesWayFrom() const {
    const Clock::time_point stalls = lastProgress_ + budget_.giveWayAfter_;
    if (budget_.minRate_ == 0) return stalls;
    std::uint64_t left = 0;
    for (std::uint64_t bytes : quarterBytes_) left += bytes;
    int passed = 0;
    for (; passed < quarters && left >= budget_.minRate_; ++passed)
        left -= quarterBytes_[(quarter_ - (quarters - 1 - passed) + quarters) % quarters];
    return std::min(stalls, std::max(quarterStart_ + passed * quarter, began_ + second / 2));
}

// Its bytes go back at once: what its body holds is freed as soon as its
// reader, woken by giveWay_, ends.
void BodyShare::takeAway() {
    gaveWay_ = true;
    budget_.hold(*this, bytes_, false);
    budget_.give(bytes_);
    bytes_ = 0;
    if (wait_ != nullptr) BodyBudget::wake(*wait_);
    giveWay_();
}

void BodyBudget::hold(BodyShare& share, std::uint64_t bytes, bool add) {
    Holder& holder = holders_[share.peer_];
    byHolding_.erase({holder.bytes, share.peer_});
    if (add) {
        holder.bytes += bytes;
        if (!share.ByPeerHook::is_linked()) {
            holder.shares.push_back(share);
            (share.trickling_ ? trickling_ : arriving_).push_back(share);
        }
    } else {
        // The whole share leaves.
        holder.bytes -= bytes;
        share.ByPeerHook::unlink();
        share.ByProgressHook::unlink();
    }
    if (holder.bytes == 0) {
        holders_.erase(share.peer_);
    } else {
        byHolding_.emplace(holder.bytes, share.peer_);
    }
}

void BodyBudget::requeue(BodyShare& share) {
    share.ByProgressHook::unlink();
    (share.trickling_ ? trickling_ : arriving_).push_back(share);
    share.ByPeerHook::unlink();
    holders_[share.peer_].shares.push_back(share);
}

bool BodyBudget::take(BodyShare& share, std::uint64_t bytes, BodyShare::Others others) {
    if (bytes > limit_) return false;
    // Others gave way: what they freed beyond the asker's need is free.
    bool tookFromOthers = false;
    if (bytes > limit_ - used_ && others == BodyShare::Others::GiveWay) {
        taking_ = true;
        // Only when those that would give way free enough between them.
        const auto now = clock_.now();
        std::vector<BodyShare*> victims;
        std::uint64_t freed = 0;
        while (bytes > limit_ - used_ + freed) {
            BodyShare* victim = victimFor(share, bytes, now);
            if (victim == nullptr) break;
            victim->chosen_ = true;
            victims.push_back(victim);
            freed += victim->bytes_;
        }
        const bool enough = bytes <= limit_ - used_ + freed;
        tookFromOthers = enough && !victims.empty();
        for (BodyShare* victim : victims) {
            victim->chosen_ = false;
            if (enough) victim->takeAway();
        }
        taking_ = false;
    }
    if (bytes > limit_ - used_) return false;
    used_ += bytes;
    if (tookFromOthers && used_ < limit_) wakeFirst();
    return true;
}

void BodyBudget::refused() {
    exhausted_.begin([&] {
        return "Request bodies being received fill their budget of " + std::to_string(limit_) +
               " bytes: requests whose body does not fit are refused until others complete";
    });
}

void BodyBudget::give(std::uint64_t bytes) {
    used_ -= bytes;
    if (!taking_) wakeFirst();
    if (used_ <= limit_ / 2) {
        exhausted_.end([&] {
            return "Request bodies being received fit their budget again: " + std::to_string(used_) + " bytes in use";
        });
    }
}

// Each queue is walked only past the asker and the shares chosen already.
BodyShare* BodyBudget::victimFor(const BodyShare& asking, std::uint64_t bytes, Clock::time_point now) {
    auto first = [&](auto& queue) -> BodyShare* {
        for (auto& share : queue)
            if (&share != &asking && !share.chosen_) return &share;
        return nullptr;
    };
    // An address over its part gives way to one within it, stalled or not.
    const auto asker = holders_.find(asking.peer_);
    const std::uint64_t askerHolds = (asker == holders_.end() ? 0 : asker->second.bytes) + bytes;
    const std::uint64_t fair = limit_ / (holders_.size() + (asker == holders_.end() ? 1 : 0));
    if (askerHolds <= fair) {
        for (auto it = byHolding_.rbegin(); it != byHolding_.rend() && it->first > fair; ++it) {
            if (it->second == asking.peer_) continue;
            if (BodyShare* victim = first(holders_.at(it->second).shares)) return victim;
        }
    }
    // Then, whatever its address, the body that stalled longest.
    BodyShare* stalled = first(arriving_);
    BodyShare* slow = first(trickling_);
    if (stalled == nullptr || (slow != nullptr && slow->lastProgress_ < stalled->lastProgress_)) stalled = slow;
    if (stalled != nullptr && now - stalled->lastProgress_ >= giveWayAfter_) return stalled;
    // Then one that trickles: those queued so as of their last bytes, and
    // of the rest, those whose last bytes came longest ago, which may
    // trickle by now.
    if (slow != nullptr && slow->trickles(now)) return slow;
    int looked = 0;
    for (auto& share : arriving_) {
        if (&share == &asking || share.chosen_) continue;
        if (share.trickles(now)) return &share;
        if (++looked == lookAhead) break;
    }
    return nullptr;
}

// The bodies that trickle as of their last bytes may give way now. Of those
// that arrive, the first stalls first; the first few are looked at for
// when they trickle, past those that may give way now (too few to make
// the room), as victimFor looks at them; a deeper one that is seen to
// trickle as its next bytes come wakes the first in line.
Clock::time_point BodyBudget::nextGiveWay(const BodyShare& asking, Clock::time_point now) const {
    constexpr int mostPassed = 64;
    Clock::time_point earliest = Clock::time_point::max();
    int looked = 0;
    int passed = 0;
    for (const auto& share : arriving_) {
        if (&share == &asking) continue;
        const Clock::time_point from = share.givesWayFrom();
        if (from > now) {
            earliest = std::min(earliest, from);
            if (++looked == lookAhead) break;
        } else if (++passed == mostPassed) {
            break;
        }
    }
    return earliest;
}

}  // namespace userserver::http
