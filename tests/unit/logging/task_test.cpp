// Background tasks on a real io_context: a failure that escapes one is
// logged at SEVERE with its text and the stack of the place that raised it,
// and a restarting task comes back after its pause.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/failure.hpp"
#include "logging/logger.hpp"
#include "logging/task.hpp"

using namespace userserver;
namespace asio = boost::asio;

namespace {

// Made here, so the test knows the stack it carries.
const core::Failure& taskFailure() {
    static const core::Failure failure("the task broke");
    return failure;
}

asio::awaitable<void> throwingTask(bool foreign) {
    if (foreign) throw std::runtime_error("a foreign failure");
    throw taskFailure();
    co_return;
}

std::vector<logging::LogRecord>& records() {
    static std::vector<logging::LogRecord> seen;
    static bool listening = false;
    if (!listening) {
        listening = true;
        logging::Logger::onRootRecord([](const logging::LogRecord& r) { seen.push_back(r); });
    }
    return seen;
}

// Runs the loop until it has no work left, or for a bounded time.
void runFor(asio::io_context& io, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!io.stopped() && std::chrono::steady_clock::now() < deadline) io.run_one_until(deadline);
}

}  // namespace

TEST(Spawn, AFailureThatEscapesATaskIsLoggedWithItsStack) {
    struct Case {
        bool foreign;
        std::string message, error;
    };
    const std::vector<Case> cases = {
        {false, "Task job failed: the task broke", "the task broke"},
        {true, "Task job failed: a foreign failure", "a foreign failure"},
    };
    for (const auto& c : cases) {
        records().clear();
        asio::io_context io(1);
        logging::spawn(io.get_executor(), "job", throwingTask(c.foreign));
        runFor(io, std::chrono::seconds(5));
        ASSERT_EQ(records().size(), 1u) << c.message;
        const auto& r = records()[0];
        EXPECT_EQ(r.level.value, logging::SEVERE.value);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.error, c.error);
        ASSERT_TRUE(r.stackTrace);
        EXPECT_FALSE(r.stackTrace->empty());
        // A Failure carries the stack of the place that made it.
        if (!c.foreign) {
            EXPECT_EQ(*r.stackTrace, taskFailure().stackTrace());
        }
    }

    records().clear();
    asio::io_context io(1);
    bool ran = false;
    logging::spawn(io.get_executor(), "quiet", [](bool& ran) -> asio::awaitable<void> {
        ran = true;
        co_return;
    }(ran));
    runFor(io, std::chrono::seconds(5));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(records().empty());
}

TEST(SpawnRestarting, ComesBackAfterAFailureAndEndsWhenTheTaskReturns) {
    records().clear();
    asio::io_context io(1);
    int starts = 0;
    // Fails on its first two starts, returns on the third; the pause of 0 s
    // asked for is raised to the least of one second.
    logging::spawnRestarting(
        io.get_executor(), "schedule",
        [&starts]() -> asio::awaitable<void> {
            if (++starts < 3) return throwingTask(false);
            return []() -> asio::awaitable<void> { co_return; }();
        },
        std::chrono::seconds(0));
    runFor(io, std::chrono::seconds(10));
    EXPECT_TRUE(io.stopped()) << "the task was started again after it returned";
    EXPECT_EQ(starts, 3);
    ASSERT_EQ(records().size(), 2u);
    for (const auto& r : records()) {
        EXPECT_EQ(r.level.value, logging::SEVERE.value);
        EXPECT_EQ(r.message, "Task schedule failed: the task broke");
        ASSERT_TRUE(r.stackTrace);
        EXPECT_EQ(*r.stackTrace, taskFailure().stackTrace());
    }
}
