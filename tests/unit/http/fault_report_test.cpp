// A flood of client faults is told as one episode: the first fault in full,
// then the count of the rest, once the kind goes quiet and now and then
// while it does not.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "http/fault_report.hpp"
#include "http/message.hpp"

using namespace userserver::http;
using namespace std::chrono_literals;

TEST(FaultEpisode, TheFirstIsReportedAndTheRestCounted) {
    const auto t0 = Clock::time_point{} + 1000s;
    constexpr auto quiet = 10s;
    constexpr auto every = 60s;
    struct Step {
        std::chrono::seconds at;
        bool fault;  // a fault at that time, else a tick
        std::optional<bool> reported;
        std::optional<std::uint64_t> count;
    };
    const std::vector<Step> steps = {
        {0s, true, true, {}},    // opens the episode
        {1s, true, false, {}},   // counted
        {2s, true, false, {}},   //
        {5s, false, {}, {}},     // not quiet long enough
        {12s, false, {}, 2},     // quiet for 10 s: the count, and the end
        {13s, false, {}, {}},    // nothing is open
        {20s, true, true, {}},   // a new episode, reported in full
        {25s, false, {}, {}},    // nothing counted yet
        {28s, true, false, {}},  // faults keep coming, never 10 s apart...
        {37s, true, false, {}},  //
        {46s, true, false, {}},  //
        {55s, true, false, {}},  //
        {64s, true, false, {}},  //
        {73s, true, false, {}},  //
        {80s, false, {}, 6},     // ...and a minute on, their count is told
        {81s, false, {}, {}},    // once
        {83s, false, {}, 0},     // quiet: the end, with nothing left to tell
        {84s, false, {}, {}},    //
    };
    FaultEpisode episode;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at.count());
        const auto now = t0 + step.at;
        if (step.fault) {
            EXPECT_EQ(episode.occurred(now), *step.reported);
        } else {
            EXPECT_EQ(episode.countDue(now, quiet, every), step.count);
        }
    }
    EXPECT_FALSE(episode.open());
}

// The first few of an episode are each reported in full (RequestFault's
// kinds: a person trying a client by hand makes a few mistakes in a row),
// then they are counted; a new episode has its few again.
TEST(FaultEpisode, SeveralInFullThenCounted) {
    const auto t0 = Clock::time_point{} + 1000s;
    FaultEpisode episode(3);
    std::vector<bool> reported;
    for (int i = 0; i < 5; ++i) reported.push_back(episode.occurred(t0 + std::chrono::seconds(i)));
    EXPECT_EQ(reported, (std::vector<bool>{true, true, true, false, false}));
    EXPECT_EQ(episode.countDue(t0 + 20s, 10s, 60s), 2u);
    EXPECT_FALSE(episode.open());
    EXPECT_TRUE(episode.occurred(t0 + 21s));
    EXPECT_TRUE(episode.occurred(t0 + 22s));
}

// A handler's kind is counted by the listener that got the request, like
// the listener's own kinds, and reported from its tick, which goes on while
// the episode is open; another listener's episodes are its own, and a
// request without a listener is reported in full each time.
TEST(RequestFault, CountedByTheRequestsListenerAndReportedFromItsTick) {
    static std::vector<std::uint64_t> counts;
    static constexpr RequestFault kind{[](std::uint64_t count) { counts.push_back(count); }};
    const Clock& clock = Clock::steady();
    ClientFaults listener(clock);
    ClientFaults other(clock);
    auto from = [](ClientFaults* faults) { return Request("POST", "/", "/", "", {}, {}, faults); };
    EXPECT_FALSE(listener.open());
    std::size_t inFull = 0;
    for (std::uint32_t i = 0; i < RequestFault::inFull + 5; ++i) inFull += from(&listener).clientFault(kind);
    EXPECT_EQ(inFull, RequestFault::inFull);
    EXPECT_TRUE(listener.open());
    EXPECT_FALSE(other.open());
    EXPECT_TRUE(from(&other).clientFault(kind));
    for (std::uint32_t i = 0; i < RequestFault::inFull + 5; ++i) EXPECT_TRUE(from(nullptr).clientFault(kind));
    listener.tick(clock.now() + 1s);
    EXPECT_TRUE(counts.empty());
    listener.tick(clock.now() + 11s);
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{5}));
    EXPECT_FALSE(listener.open());
    EXPECT_TRUE(other.open());
    other.tick(clock.now() + 11s);
    EXPECT_EQ(counts.size(), 1u);
    EXPECT_FALSE(other.open());
}
