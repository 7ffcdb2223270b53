#pragma once
// The registration schedule: one registration at once after start-up, then
// one after each wait that the latest completed registration chose.

#include <chrono>
#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/app_config.hpp"

namespace userserver::registration {

// One registration of the schedule: never fails, records its outcome in the
// wait that later turns read.
boost::asio::awaitable<void> registrationAttempt(config::AppConfig config);

// Starts the schedule on the executor and returns at once; never fails.
void startPeriodicRegistration(boost::asio::any_io_executor executor, const config::AppConfig& config);

// The wait the next turn of the schedule uses: zero until an attempt has
// completed, then the interval that the latest completed attempt chose.
extern std::chrono::microseconds waitAfterRegistration;

// Longest wait: a hundred years. The steady clock counts nanoseconds in 64
// bits, so a timer set much further ahead would overflow its expiry time and
// fire at once.
inline constexpr std::int64_t longestIntervalSeconds = 100LL * 365 * 24 * 3600;

// The wait for an interval from the configuration. A turn never waits less
// than a second after an attempt, whatever is configured, so the schedule
// cannot turn into a stream of attempts; nor longer than the clock can count.
std::chrono::microseconds intervalWait(std::int64_t seconds);

}  // namespace userserver::registration
