#pragma once
// The memory that request bodies may take while they arrive, across all
// connections. Without it, a thousand clients that each send all but the
// last byte of a large body hold a thousand bodies until their time limit.
//
// A share counts the memory that holds what has arrived, not what a head
// announced, so a client that announces a large body and sends nothing
// holds next to nothing. When a body needs more than is left, others give
// way (nginx and HAProxy shed slow clients alike): first the bodies of an
// address that holds more than its fair part (the budget over the addresses
// that hold shares), then any that has had no bytes for a while, the one
// that stalled longest first. The body that asks is never the one to go.

#include <chrono>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include <boost/intrusive/list.hpp>

#include "http/clock.hpp"
#include "logging/logger.hpp"

namespace userserver::http {

class BodyBudget;

using BodyShareHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

// One body's share of the budget, given back when the share ends or when it
// gives way to another body.
class BodyShare : public BodyShareHook {
public:
    // `peer` is the client's address; `giveWay` ends the body's reading
    // when the share is taken from it.
    BodyShare(BodyBudget& budget, std::uint32_t peer, std::function<void()> giveWay);
    ~BodyShare();
    BodyShare(const BodyShare&) = delete;
    BodyShare& operator=(const BodyShare&) = delete;

    // Whether other bodies may give way to make the room.
    enum class Others { Stay, GiveWay };
    // Grows the share to `bytes` in all; false (and unchanged) when the
    // budget does not have them, or the share gave way.
    bool growTo(std::uint64_t bytes, Others others = Others::GiveWay);
    std::uint64_t bytes() const { return bytes_; }
    // Bytes of the body came then.
    void progressed(std::chrono::steady_clock::time_point when) { lastProgress_ = when; }
    // The share was taken from it for another body.
    bool gaveWay() const { return gaveWay_; }

private:
    friend class BodyBudget;
    void takeAway();

    BodyBudget& budget_;
    const std::uint32_t peer_;
    std::function<void()> giveWay_;
    std::uint64_t bytes_ = 0;
    std::chrono::steady_clock::time_point lastProgress_;
    bool gaveWay_ = false;
    // Chosen to give way, while the budget sees whether enough are.
    bool chosen_ = false;
};

class BodyBudget {
public:
    // A body without bytes for `giveWayAfter` on `clock` gives way to one
    // that needs room.
    explicit BodyBudget(std::uint64_t limit, const Clock& clock = Clock::steady(),
                        Clock::duration giveWayAfter = std::chrono::seconds(1))
        : limit_(limit), clock_(clock), giveWayAfter_(giveWayAfter) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    std::uint64_t limit() const { return limit_; }

private:
    friend class BodyShare;
    using Shares = boost::intrusive::list<BodyShare, boost::intrusive::constant_time_size<false>>;

    // Takes the bytes for the share if they fit, or can be made to fit by
    // others giving way. The first refusal of an episode and the budget's
    // recovery (half free again) are logged once each.
    bool take(BodyShare& share, std::uint64_t bytes, BodyShare::Others others);
    void give(std::uint64_t bytes);
    // What each client address holds, with `bytes` more for the asking
    // share's, and the fair part of each.
    struct Holdings {
        std::unordered_map<std::uint32_t, std::uint64_t> held;
        std::uint64_t fair = 0;
        bool overFair(std::uint32_t peer) const { return held.at(peer) > fair; }
    };
    Holdings holdings(const BodyShare& asking, std::uint64_t bytes) const;
    // The share that is to give way to `asking` next, if any, of those not
    // chosen yet.
    BodyShare* victimFor(const BodyShare& asking, const Holdings& holdings, Clock::time_point now);

    std::uint64_t limit_;
    const Clock& clock_;
    const Clock::duration giveWayAfter_;
    std::uint64_t used_ = 0;
    Shares shares_;
    logging::Episode exhausted_;
};

}  // namespace userserver::http
