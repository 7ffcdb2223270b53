#include "http/body_budget.hpp"

#include <string>
#include <utility>
#include <vector>

namespace userserver::http {

BodyShare::BodyShare(BodyBudget& budget, std::uint32_t peer, std::function<void()> giveWay)
    : budget_(budget), peer_(peer), giveWay_(std::move(giveWay)), lastProgress_(budget.clock_.now()) {
    budget_.shares_.push_back(*this);
}

BodyShare::~BodyShare() {
    if (!gaveWay_) budget_.give(bytes_);
}

bool BodyShare::growTo(std::uint64_t bytes, Others others) {
    if (bytes <= bytes_) return !gaveWay_;
    if (gaveWay_ || !budget_.take(*this, bytes - bytes_, others)) return false;
    bytes_ = bytes;
    return true;
}

// Its bytes go back at once: what its body holds is freed as soon as its
// reader, woken by giveWay_, ends.
void BodyShare::takeAway() {
    gaveWay_ = true;
    unlink();
    budget_.give(bytes_);
    bytes_ = 0;
    giveWay_();
}

bool BodyBudget::take(BodyShare& share, std::uint64_t bytes, BodyShare::Others others) {
    if (bytes > limit_) return false;
    if (bytes > limit_ - used_ && others == BodyShare::Others::GiveWay) {
        // Only when those that would give way free enough between them.
        const auto now = clock_.now();
        const Holdings holding = holdings(share, bytes);
        std::vector<BodyShare*> victims;
        std::uint64_t freed = 0;
        while (bytes > limit_ - used_ + freed) {
            BodyShare* victim = victimFor(share, holding, now);
            if (victim == nullptr) break;
            victim->chosen_ = true;
            victims.push_back(victim);
            freed += victim->bytes_;
        }
        const bool enough = bytes <= limit_ - used_ + freed;
        for (BodyShare* victim : victims) {
            victim->chosen_ = false;
            if (enough) victim->takeAway();
        }
    }
    if (bytes <= limit_ - used_) {
        used_ += bytes;
        return true;
    }
    if (others == BodyShare::Others::Stay) return false;
    exhausted_.begin([&] {
        return "Request bodies being received fill their budget of " + std::to_string(limit_) +
               " bytes: requests whose body does not fit are refused until others complete";
    });
    return false;
}

void BodyBudget::give(std::uint64_t bytes) {
    used_ -= bytes;
    if (used_ <= limit_ / 2) {
        exhausted_.end([&] {
            return "Request bodies being received fit their budget again: " + std::to_string(used_) + " bytes in use";
        });
    }
}

// These run only when the budget is short, so they may look at every share.
BodyBudget::Holdings BodyBudget::holdings(const BodyShare& asking, std::uint64_t bytes) const {
    Holdings holdings;
    holdings.held[asking.peer_] += bytes;
    for (const auto& share : shares_)
        if (share.bytes_ > 0) holdings.held[share.peer_] += share.bytes_;
    holdings.fair = limit_ / holdings.held.size();
    return holdings;
}

BodyShare* BodyBudget::victimFor(const BodyShare& asking, const Holdings& holdings, Clock::time_point now) {
    const bool askerOverFair = holdings.overFair(asking.peer_);
    BodyShare* victim = nullptr;
    bool victimOverFair = false;
    for (auto& share : shares_) {
        if (&share == &asking || share.bytes_ == 0 || share.chosen_) continue;
        // An address over its part gives way to one within it, stalled or
        // not; otherwise only a body that has stalled does.
        const bool over = !askerOverFair && share.peer_ != asking.peer_ && holdings.overFair(share.peer_);
        if (!over && now - share.lastProgress_ < giveWayAfter_) continue;
        if (victim == nullptr || (over && !victimOverFair) ||
            (over == victimOverFair && share.lastProgress_ < victim->lastProgress_)) {
            victim = &share;
            victimOverFair = over;
        }
    }
    return victim;
}

}  // namespace userserver::http
