#include "registration/schedule.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>

#include "logging/logger.hpp"
#include "logging/task.hpp"
#include "registration/register_client.hpp"
#include "text/time_text.hpp"

namespace userserver::registration {

namespace asio = boost::asio;

// Written by attempts when they complete, read by each turn when it begins.
std::chrono::microseconds waitAfterRegistration{0};

namespace {

bool attemptCompleted = false;
// Fires (by cancellation) when the first attempt completes; the turns after
// the first one wait for it, so start-up sends one registration, not a
// stream of them while the first is still on its way.
std::optional<asio::steady_timer> firstCompletion;

}  // namespace

std::chrono::microseconds intervalWait(std::int64_t seconds) {
    return std::chrono::seconds(std::clamp(seconds, std::int64_t{1}, longestIntervalSeconds));
}

asio::awaitable<void> registrationAttempt(config::AppConfig config) {
    try {
        co_await registerClient(config);
        waitAfterRegistration = intervalWait(config.registeringIntervalNormalSecs);
    } catch (const std::exception& e) {
        logging::log().info("RegisterTask: Error while registering: " + core::textOf(e));
        waitAfterRegistration = intervalWait(config.registeringIntervalErrorSecs);
    }
    if (!attemptCompleted) {
        attemptCompleted = true;
        if (firstCompletion) firstCompletion->cancel();
    }
}

namespace {

// The turns as one loop: each turn waits the current wait, then starts its
// attempt and, in the same moment, the next turn reads the wait. The attempt
// has only just started then, so the wait a turn reads is the one set by the
// attempt that completed most recently.
asio::awaitable<void> schedule(config::AppConfig config) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (bool firstTurn = true;; firstTurn = false) {
        if (!firstTurn && !attemptCompleted) {
            firstCompletion.emplace(executor, asio::steady_timer::time_point::max());
            boost::system::error_code ignored;
            co_await firstCompletion->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            firstCompletion.reset();
        }
        std::chrono::microseconds wait = waitAfterRegistration;
        logging::log().info("Registering in " + text::durationText(wait) + " seconds..");
        timer.expires_after(wait);
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        logging::spawn(executor, "registration attempt", registrationAttempt(config));
    }
}

}  // namespace

void startPeriodicRegistration(asio::any_io_executor executor, const config::AppConfig& config) {
    // The registration is what makes the service reachable: should its
    // schedule ever fail, it comes back after the error interval.
    logging::spawnRestarting(
        executor, "registration schedule", [config] { return schedule(config); },
        std::chrono::seconds(config.registeringIntervalErrorSecs));
}

}  // namespace userserver::registration
