// Which body gives way when the budget is short: bodies of an address over
// its fair part first, then bodies that stalled, the longest stalled first;
// never the body that asks, nor one that is still arriving at an address
// within its part.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/body_budget.hpp"

using namespace userserver::http;

namespace {

constexpr std::uint32_t alice = 1;
constexpr std::uint32_t bob = 2;

struct Held {
    std::uint32_t peer;
    std::uint64_t bytes;
    // Seconds since its last bytes came; 0 is arriving now.
    int stalledFor;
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BodyBudget budget(100);
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::size_t> gaveWay;
        std::vector<std::unique_ptr<BodyShare>> shares;
        for (std::size_t i = 0; i < c.held.size(); ++i) {
            shares.push_back(
                std::make_unique<BodyShare>(budget, c.held[i].peer, [&gaveWay, i] { gaveWay.push_back(i); }));
            ASSERT_TRUE(shares.back()->growTo(c.held[i].bytes));
            shares.back()->progressed(now - std::chrono::seconds(c.held[i].stalledFor));
        }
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
