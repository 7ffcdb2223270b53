#pragma once
// The memory that request bodies may take while they arrive, across all
// connections. Without it, a thousand clients that each send all but the
// last byte of a large body hold a thousand bodies until their time limit.

#include <cstdint>

#include "logging/logger.hpp"

namespace userserver::http {

class BodyBudget {
public:
    explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Takes the bytes if they fit. The first refusal of an episode and the
    // budget's recovery (half free again) are logged once each.
    bool take(std::uint64_t bytes);
    void give(std::uint64_t bytes);

private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
    logging::Episode exhausted_;
};

// One body's share of the budget, given back when the share ends.
class BodyShare {
public:
    explicit BodyShare(BodyBudget& budget) : budget_(budget) {}
    ~BodyShare() { budget_.give(bytes_); }
    BodyShare(const BodyShare&) = delete;
    BodyShare& operator=(const BodyShare&) = delete;

    // Grows the share to `bytes` in all; false (and unchanged) when the
    // budget does not have them.
    bool growTo(std::uint64_t bytes) {
        if (bytes <= bytes_) return true;
        if (!budget_.take(bytes - bytes_)) return false;
        bytes_ = bytes;
        return true;
    }
    std::uint64_t bytes() const { return bytes_; }

private:
    BodyBudget& budget_;
    std::uint64_t bytes_ = 0;
};

}  // namespace userserver::http
