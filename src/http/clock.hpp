#pragma once
// The time the listener goes by. The watchdog's tick and every time limit
// read it through one clock: the system's steady clock in the service, one
// that a unit test moves itself in its tests.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace userserver::http {

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual time_point now() const = 0;
    // Resumes once `d` has passed on this clock, on the caller's executor.
    virtual boost::asio::awaitable<void> sleep(duration d) = 0;

    // std::chrono::steady_clock.
    static Clock& steady();

protected:
    ~Clock() = default;
};

}  // namespace userserver::http
