#pragma once
// A clock for the listener's unit tests that moves only when the test's
// loop has nothing left to do: it then jumps to the earliest time someone
// sleeps until. Timed tests take milliseconds, and their outcome does not
// depend on how busy the machine is.

#include <algorithm>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/clock.hpp"

namespace userserver::http {

class ManualClock final : public Clock {
public:
    time_point read() const override { return now_; }
    boost::asio::awaitable<void> sleep(duration d) override { co_await sleepFor(d); }

    // False when the sleep was cancelled before its time.
    boost::asio::awaitable<bool> sleepFor(duration d) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, time_point::max());
        Sleeper sleeper{*this, now_ + d, &timer};
        if (d <= duration::zero()) co_return true;
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return sleeper.due;
    }

    // Moves to the earliest time anyone sleeps until and wakes who is due;
    // false when nobody sleeps.
    bool advance() {
        if (sleepers_.empty()) return false;
        auto earliest = std::min_element(sleepers_.begin(), sleepers_.end(),
                                         [](const Sleeper* a, const Sleeper* b) { return a->until < b->until; });
        now_ = std::max(now_, (*earliest)->until);
        for (Sleeper* sleeper : sleepers_) {
            if (sleeper->until <= now_ && !sleeper->due) {
                sleeper->due = true;
                sleeper->timer->cancel();
            }
        }
        return true;
    }

    // Moves on by `d` and wakes nobody, as time passes for a loop that is
    // late.
    void jump(duration d) { now_ += d; }

    // Runs the loop until `done`, moving the clock whenever the loop has
    // nothing else to do, for at most `bound` of real time.
    template <typename Predicate>
    void runUntil(boost::asio::io_context& io, Predicate done,
                  std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            if (io.stopped()) io.restart();
            if (io.poll() > 0) continue;
            // What a socket on loopback sends is there at once; a moment of
            // slack for the loop to see it, then the clock moves.
            if (io.run_one_for(std::chrono::milliseconds(3)) > 0) continue;
            advance();
        }
    }

private:
    struct Sleeper {
        Sleeper(ManualClock& clock, time_point until, boost::asio::steady_timer* timer)
            : clock(clock), until(until), timer(timer) {
            clock.sleepers_.push_back(this);
        }
        ~Sleeper() { std::erase(clock.sleepers_, this); }
        ManualClock& clock;
        time_point until;
        boost::asio::steady_timer* timer;
        bool due = false;
    };

    time_point now_ = std::chrono::steady_clock::now();
    std::vector<Sleeper*> sleepers_;
};

}  // namespace userserver::http
