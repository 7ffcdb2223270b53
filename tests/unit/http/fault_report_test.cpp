// A flood of client faults is told as one episode: the first fault in full,
// then the count of the rest, once the kind goes quiet and now and then
// while it does not.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "http/fault_report.hpp"

using namespace userserver::http;
using namespace std::chrono_literals;

TEST(FaultEpisode, TheFirstIsReportedAndTheRestCounted) {
    const auto t0 = FaultEpisode::Clock::time_point{} + 1000s;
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
