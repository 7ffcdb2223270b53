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

    // The system's clock is read here, without a virtual call: a request
    // reads it several times.
    time_point now() const { return steady_ ? std::chrono::steady_clock::now() : read(); }
    // Resumes once `d` has passed on this clock, on the caller's executor.
    virtual boost::asio::awaitable<void> sleep(duration d) = 0;

    // std::chrono::steady_clock.
    static Clock& steady();

protected:
    // A clock of a test's own, read through read().
    Clock() = default;
    // The system's clock (steady()).
    struct System {};
    explicit Clock(System /*unused*/) : steady_(true) {}
    ~Clock() = default;
    virtual time_point read() const { return std::chrono::steady_clock::now(); }

private:
    bool steady_ = false;
};

}  // namespace userserver::http
