#pragma once
// The state of the registration schedule, open to tests.

#include <chrono>
#include <cstdint>

namespace userserver::registration {

// The wait the next turn of the schedule uses: zero until an attempt has
// completed, then the interval that the latest completed attempt chose.
extern std::chrono::microseconds waitAfterRegistration;

// The wait for an interval from the configuration. A turn never waits less
// than a second after an attempt, whatever is configured, so the schedule
// cannot turn into a stream of attempts.
std::chrono::microseconds intervalWait(std::int64_t seconds);

}  // namespace userserver::registration
