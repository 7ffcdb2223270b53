#pragma once
// The memory that request bodies may take while they arrive, across all
// connections. Without it, a thousand clients that each send all but the
// last byte of a large body hold a thousand bodies until their time limit.
//
// A share counts the memory that holds what has arrived, not what a head
// announced, so a client that announces a large body and sends nothing
// holds next to nothing. When a body needs more than is left, others give
// way (nginx and HAProxy shed slow clients alike), whatever their address,
// the asker's own included: first the bodies of an address that holds more
// than its fair part (the budget over the addresses that hold shares), when
// the asker's holds no more than its own; then bodies that have had no byte
// for giveWayAfter, the one that stalled longest first; then bodies that
// trickle, that got less than minRate bytes in the last second though they
// began half a second ago or more, the one without bytes longest first. The body
// that asks is never the one to go, and a body that keeps arriving at a
// useful rate never goes for one that trickles. A body of announced size
// that finds none to give way yet may wait for one (awaitGrowth), as a
// stream waits in HAProxy's buffer wait queue for a buffer to be released.
//
// What each address holds is kept as shares change, and the shares are kept
// in the order of their last progress, so finding the next to give way
// costs the same however many bodies there are.

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <unordered_map>
#include <utility>

#include <boost/intrusive/list.hpp>

#include "http/clock.hpp"
#include "logging/logger.hpp"

namespace userserver::http {

class BodyBudget;
// A wait for room under way (room_wait.cpp).
struct RoomWait;

struct ByProgressTag;
struct ByPeerTag;
struct WaitingTag;
using ByProgressHook = boost::intrusive::list_base_hook<boost::intrusive::tag<ByProgressTag>,
                                                        boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
using ByPeerHook = boost::intrusive::list_base_hook<boost::intrusive::tag<ByPeerTag>,
                                                    boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
using WaitingHook = boost::intrusive::list_base_hook<boost::intrusive::tag<WaitingTag>,
                                                     boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

// One body's share of the budget, given back when the share ends or when it
// gives way to another body.
class BodyShare : public ByProgressHook, public ByPeerHook, public WaitingHook {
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
    // What a wait for room came to.
    enum class Growth { Grown, Refused, Interrupted };
    // Grows the share to `bytes` as growTo does, others giving way; when
    // none may yet, waits on the budget's clock, in line behind the bodies
    // that waited before it, until one may (the first in line waits for the
    // earliest moment one stalls or trickles, the others for their turn) or
    // room is given back, and asks again. Refused after `patience`, or once
    // its own share is taken from it; Interrupted by interrupt().
    boost::asio::awaitable<Growth> awaitGrowth(std::uint64_t bytes, Clock::duration patience);
    // Ends a wait for room under way; `forGood` (its connection closed),
    // any that begins later ends at once too.
    void interrupt(bool forGood);
    std::uint64_t bytes() const { return bytes_; }
    // `bytes` of the body came then.
    void progressed(Clock::time_point when, std::uint64_t bytes);
    // The share was taken from it for another body.
    bool gaveWay() const { return gaveWay_; }
    // It began half a second ago or more, and got less than the budget's
    // minimum rate in the last second: it trickles.
    bool trickles(Clock::time_point now) const;
    // Whether it trickled as its last bytes came.
    bool trickling() const { return trickling_; }

private:
    friend class BodyBudget;
    void takeAway();
    bool grow(std::uint64_t bytes, Others others);
    // Bytes that came in about the last second.
    std::uint64_t recentBytes(Clock::time_point now) const;
    // From when it stalls or trickles, if no byte of it comes meanwhile.
    Clock::time_point givesWayFrom() const;

    BodyBudget& budget_;
    const std::uint32_t peer_;
    std::function<void()> giveWay_;
    std::uint64_t bytes_ = 0;
    const Clock::time_point began_;
    Clock::time_point lastProgress_;
    // Bytes that came in each quarter of the last second, the current one
    // (from quarterStart_) at `quarter_`.
    static constexpr int quarters = 4;
    Clock::time_point quarterStart_;
    std::uint64_t quarterBytes_[quarters] = {};
    int quarter_ = 0;
    bool gaveWay_ = false;
    bool trickling_ = false;
    // Chosen to give way, while the budget sees whether enough are.
    bool chosen_ = false;
    // Its wait for room, while it waits, and whether its connection closed.
    RoomWait* wait_ = nullptr;
    bool interrupted_ = false;
};

class BodyBudget {
public:
    // A body without bytes for `giveWayAfter` on `clock`, or that trickles
    // at less than `minRate` bytes a second, gives way to one that needs
    // room.
    explicit BodyBudget(std::uint64_t limit, Clock& clock = Clock::steady(),
                        Clock::duration giveWayAfter = std::chrono::seconds(1), std::uint64_t minRate = 1024)
        : limit_(limit), clock_(clock), giveWayAfter_(giveWayAfter), minRate_(minRate) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    std::uint64_t limit() const { return limit_; }

private:
    friend class BodyShare;
    using ByProgress = boost::intrusive::list<BodyShare, boost::intrusive::base_hook<ByProgressHook>,
                                              boost::intrusive::constant_time_size<false>>;
    using ByPeer = boost::intrusive::list<BodyShare, boost::intrusive::base_hook<ByPeerHook>,
                                          boost::intrusive::constant_time_size<false>>;
    using Waiting = boost::intrusive::list<BodyShare, boost::intrusive::base_hook<WaitingHook>,
                                           boost::intrusive::constant_time_size<false>>;
    // What an address holds, and its shares in the order of their progress.
    struct Holder {
        std::uint64_t bytes = 0;
        ByPeer shares;
    };

    // Takes the bytes for the share if they fit, or can be made to fit by
    // others giving way.
    bool take(BodyShare& share, std::uint64_t bytes, BodyShare::Others others);
    // Gives bytes back: the first in line for room may find it.
    void give(std::uint64_t bytes);
    // A body is refused for want of room. The first refusal of an episode
    // and the budget's recovery (half free again) are logged once each.
    void refused();
    // What the share's address holds changes by `bytes` (added or taken).
    void hold(BodyShare& share, std::uint64_t bytes, bool add);
    // The share to the back of the queue it belongs in now.
    void requeue(BodyShare& share);
    // The share that is to give way to `asking`, which needs `bytes` more,
    // next, if any, of those not chosen yet.
    BodyShare* victimFor(const BodyShare& asking, std::uint64_t bytes, Clock::time_point now);
    // The earliest moment after `now` at which a body that may not give
    // way to `asking` now may (stalled or trickling), of those victimFor
    // looks at; max when none is in sight.
    Clock::time_point nextGiveWay(const BodyShare& asking, Clock::time_point now) const;
    // Wakes the first body in line for room, to ask again. Inline: most
    // bodies end with nobody in line.
    void wakeFirst() {
        if (!waiting_.empty()) wake(*waiting_.front().wait_);
    }
    static void wake(RoomWait& wait);

    std::uint64_t limit_;
    Clock& clock_;
    const Clock::duration giveWayAfter_;
    const std::uint64_t minRate_;
    std::uint64_t used_ = 0;
    // The shares that hold bytes, in the order of their last progress:
    // those that arrive at a useful rate, and those that trickle.
    ByProgress arriving_;
    ByProgress trickling_;
    std::unordered_map<std::uint32_t, Holder> holders_;
    // (bytes, address) of each holder: the largest last.
    std::set<std::pair<std::uint64_t, std::uint32_t>> byHolding_;
    // The bodies that wait for room, in the order they began to.
    Waiting waiting_;
    // Within take(): what victims give back is the asker's; what is left
    // over then wakes the first in line.
    bool taking_ = false;
    logging::Episode exhausted_;
};

}  // namespace userserver::http
