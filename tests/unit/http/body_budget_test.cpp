// Which body gives way when the budget is short: bodies of an address over
// its fair part first, then bodies that stalled, the longest stalled first,
// then bodies that trickle, whatever their address, the asker's own
// included; never the body that asks, nor one that is still arriving at an
// address within its part. And when a body that waits for room gets it.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/body_budget.hpp"
#include "manual_clock.hpp"

using namespace userserver::http;

namespace {

constexpr std::uint32_t alice = 1;
constexpr std::uint32_t bob = 2;

struct Held {
    std::uint32_t peer;
    std::uint64_t bytes;
    // Seconds since its last bytes came; 0 is arriving now.
    int stalledFor;
    // Its last bytes were one byte, long after it began.
    bool trickles = false;
};

// The time the budget reads, set by the test.
struct SetClock final : Clock {
    time_point at = std::chrono::steady_clock::now();
    time_point read() const override { return at; }
    boost::asio::awaitable<void> sleep(duration) override { co_return; }
};

struct Case {
    std::string name;
    std::vector<Held> held;
    std::uint32_t asker;
    std::uint64_t asks;
    bool granted;
    // Index into `held` of the shares that gave way, in order.
    std::vector<std::size_t> gaveWay;
};

}  // namespace

TEST(BodyBudget, WhoGivesWay) {
    const std::vector<Case> cases = {
        {"room left: nobody", {{alice, 60, 5}}, alice, 40, true, {}},
        {"a stalled body of the same address", {{alice, 60, 0}, {alice, 40, 5}}, alice, 30, true, {1}},
        {"the longest stalled first", {{alice, 30, 2}, {alice, 30, 9}, {alice, 40, 5}}, alice, 30, true, {1}},
        {"as many as it takes", {{alice, 30, 2}, {alice, 30, 9}, {alice, 40, 0}}, alice, 60, true, {1, 0}},
        {"bodies that arrive stay, and the asker is refused", {{alice, 60, 0}, {alice, 40, 0}}, alice, 30, false, {}},
        {"none goes when all that could would not free enough", {{alice, 30, 9}, {alice, 60, 0}}, alice, 50, false, {}},
        {"an address over its part gives way though it arrives", {{bob, 90, 0}}, alice, 20, true, {0}},
        {"over its part before any that stalled", {{alice, 10, 9}, {bob, 80, 0}}, alice, 20, true, {1}},
        {"an asker over its part takes nothing from another address",
         {{alice, 60, 0}, {bob, 40, 0}},
         alice,
         10,
         false,
         {}},
        {"more than the whole budget is refused at once", {}, alice, 101, false, {}},
        {"one that trickles at the asker's own address", {{alice, 60, 0, true}, {alice, 40, 0}}, alice, 30, true, {0}},
        {"one that trickles at another address, though the asker is over its part",
         {{bob, 50, 0, true}, {alice, 50, 0}},
         alice,
         40,
         true,
         {0}},
        {"the stalled before the trickling", {{alice, 40, 0, true}, {alice, 40, 5}}, alice, 30, true, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetClock clock;
        BodyBudget budget(100, clock, std::chrono::seconds(1), 5);
        std::vector<std::size_t> gaveWay;
        std::vector<std::unique_ptr<BodyShare>> shares;
        for (std::size_t i = 0; i < c.held.size(); ++i) {
            shares.push_back(
                std::make_unique<BodyShare>(budget, c.held[i].peer, [&gaveWay, i] { gaveWay.push_back(i); }));
            ASSERT_TRUE(shares.back()->growTo(c.held[i].bytes));
        }
        // Ten seconds on, each had its last bytes, in the order of time.
        clock.at += std::chrono::seconds(10);
        std::vector<std::size_t> order(c.held.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return c.held[a].stalledFor > c.held[b].stalledFor; });
        for (std::size_t i : order)
            shares[i]->progressed(clock.at - std::chrono::seconds(c.held[i].stalledFor),
                                  c.held[i].trickles ? 1 : c.held[i].bytes);
        BodyShare asking(budget, c.asker, [] { FAIL() << "the asking body gave way"; });
        EXPECT_EQ(asking.growTo(c.asks), c.granted);
        EXPECT_EQ(gaveWay, c.gaveWay);
        for (std::size_t i = 0; i < shares.size(); ++i) {
            const bool gone = std::find(gaveWay.begin(), gaveWay.end(), i) != gaveWay.end();
            EXPECT_EQ(shares[i]->gaveWay(), gone) << i;
            // What gave way can grow no more; its bytes went to the asker.
            if (gone) {
                EXPECT_FALSE(shares[i]->growTo(1));
            }
        }
    }
}

// With none to give way yet, a body waits on the budget's clock: the first
// in line until the first moment a holder stalls or trickles, and those
// behind it are woken as it leaves; refused once its patience is out.
TEST(BodyBudget, AWaitForRoomEndsWhenAHolderMayGiveWay) {
    using std::chrono::milliseconds;
    struct Case {
        std::string name;
        // Bytes of the one holder's body that came as it began.
        std::uint64_t came;
        bool mayGiveWay;
        int waiters;
        BodyShare::Growth outcome;
        milliseconds after;
    };
    const std::vector<Case> cases = {
        {"a young body that trickles, from half a second on", 1, true, 1, BodyShare::Growth::Grown, milliseconds(500)},
        {"one that came at full speed, once its bytes are a second old", 60, true, 1, BodyShare::Growth::Grown,
         milliseconds(1000)},
        {"the next in line, woken as the first leaves", 1, true, 2, BodyShare::Growth::Grown, milliseconds(500)},
        {"none that may give way within the wait", 1, false, 1, BodyShare::Growth::Refused, milliseconds(2000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        boost::asio::io_context io;
        BodyBudget budget(100, clock, c.mayGiveWay ? std::chrono::seconds(1) : std::chrono::hours(1),
                          c.mayGiveWay ? 5 : 0);
        const auto began = clock.now();
        bool gaveWay = false;
        BodyShare holder(budget, alice, [&] { gaveWay = true; });
        ASSERT_TRUE(holder.growTo(95));
        holder.progressed(began, c.came);
        std::vector<std::unique_ptr<BodyShare>> askers;
        std::vector<std::optional<BodyShare::Growth>> outcomes(c.waiters);
        std::vector<Clock::time_point> ended(c.waiters);
        for (int i = 0; i < c.waiters; ++i) {
            askers.push_back(std::make_unique<BodyShare>(budget, alice, [] { FAIL() << "a waiter gave way"; }));
            boost::asio::co_spawn(
                io,
                [&, i]() -> boost::asio::awaitable<void> {
                    outcomes[i] = co_await askers[i]->awaitGrowth(10, std::chrono::seconds(2));
                    ended[i] = clock.now();
                },
                boost::asio::detached);
        }
        clock.runUntil(io, [&] { return std::all_of(outcomes.begin(), outcomes.end(), [](auto& o) { return o; }); });
        for (int i = 0; i < c.waiters; ++i) {
            ASSERT_TRUE(outcomes[i]) << i;
            EXPECT_EQ(*outcomes[i], c.outcome) << i;
            EXPECT_EQ(ended[i] - began, c.after) << i;
        }
        EXPECT_EQ(gaveWay, c.outcome == BodyShare::Growth::Grown);
    }
}

// Room that is left over once bodies gave way to another's ask is free:
// the first in line is woken to it at once, not when it would have looked
// again (the moment a holder of its own address may give way).
TEST(BodyBudget, RoomLeftOverByThoseThatGaveWayWakesTheFirstInLine) {
    ManualClock clock;
    boost::asio::io_context io;
    BodyBudget budget(100, clock, std::chrono::seconds(1), 5);
    const auto began = clock.now();
    bool gaveWay = false;
    // Alice's body arrives at full speed: no holder may give way to her own
    // next body for a second.
    BodyShare holder(budget, alice, [&] { gaveWay = true; });
    ASSERT_TRUE(holder.growTo(60));
    holder.progressed(began, 60);
    BodyShare waiter(budget, alice, [] { FAIL() << "the waiter gave way"; });
    std::optional<BodyShare::Growth> outcome;
    Clock::time_point ended;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            outcome = co_await waiter.awaitGrowth(50, std::chrono::seconds(2));
            ended = clock.now();
        },
        boost::asio::detached);
    io.poll();
    ASSERT_FALSE(outcome);
    // Bob, within his fair part, takes 45 of the 60 that Alice's holder
    // gives back; the 50 the waiter needs are free now.
    BodyShare bobs(budget, bob, [] { FAIL() << "Bob's body gave way"; });
    ASSERT_TRUE(bobs.growTo(45));
    EXPECT_TRUE(gaveWay);
    clock.runUntil(io, [&] { return outcome.has_value(); });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, BodyShare::Growth::Grown);
    EXPECT_EQ(ended - began, Clock::duration::zero());
}
