// A body's wait for room in the budget (BodyShare::awaitGrowth): in line,
// the first for the earliest moment another may give way, the rest for
// their turn, each woken early when it may find room.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/body_budget.hpp"

namespace userserver::http {

namespace asio = boost::asio;

struct RoomWait {
    explicit RoomWait(const asio::any_io_executor& executor) : alarm(executor, asio::steady_timer::time_point::max()) {}
    // Cancelled to wake the body before its time.
    asio::steady_timer alarm;
    // Woken while it was not asleep: its next sleep ends at once.
    bool woken = false;

    // For `d` on the clock, or until woken.
    asio::awaitable<void> sleep(Clock* clock, Clock::duration d) {
        if (std::exchange(woken, false)) co_return;
        auto executor = co_await asio::this_coro::executor;
        alarm.expires_at(asio::steady_timer::time_point::max());
        // The first to end cancels the other.
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, clock->sleep(d), asio::deferred),
                                                         alarm.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        woken = false;
    }
};

void BodyBudget::wake(RoomWait& wait) {
    wait.woken = true;
    wait.alarm.cancel();
}

void BodyShare::interrupt(bool forGood) {
    interrupted_ = interrupted_ || forGood;
    if (wait_ != nullptr) {
        interrupted_ = true;
        BodyBudget::wake(*wait_);
    }
}

asio::awaitable<BodyShare::Growth> BodyShare::awaitGrowth(std::uint64_t bytes, Clock::duration patience) {
    if (interrupted_) co_return Growth::Interrupted;
    if (grow(bytes, Others::GiveWay)) co_return Growth::Grown;
    if (gaveWay_) co_return Growth::Refused;
    BodyBudget& budget = budget_;
    RoomWait wait(co_await asio::this_coro::executor);
    // Once it leaves the line, the next first in it looks for room, and
    // for when to wake.
    struct InLine {
        BodyShare& share;
        InLine(BodyShare& s, RoomWait& wait) : share(s) {
            share.wait_ = &wait;
            share.budget_.waiting_.push_back(share);
        }
        ~InLine() {
            const bool first = &share.budget_.waiting_.front() == &share;
            share.WaitingHook::unlink();
            share.wait_ = nullptr;
            if (first) share.budget_.wakeFirst();
        }
    } inLine(*this, wait);
    const Clock::time_point until = budget.clock_.now() + patience;
    for (auto now = budget.clock_.now(); now < until; now = budget.clock_.now()) {
        Clock::time_point at = until;
        if (&budget.waiting_.front() == this) at = std::min(at, budget.nextGiveWay(*this, now));
        co_await wait.sleep(&budget.clock_, at - now);
        if (interrupted_) co_return Growth::Interrupted;
        if (grow(bytes, Others::GiveWay)) co_return Growth::Grown;
        if (gaveWay_) co_return Growth::Refused;
    }
    budget.refused();
    co_return Growth::Refused;
}

}  // namespace userserver::http
