#pragma once
// Background tasks that cannot end quietly. Every task the service starts
// on its loop goes through one of these: a failure that escapes the task is
// logged at SEVERE with the stack trace of the place that raised it, instead
// of vanishing in a detached coroutine.

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace userserver::logging {

// Starts the task; a failure that escapes it is logged and ends that task
// only (one connection, one registration attempt).
void spawn(const boost::asio::any_io_executor& executor, std::string name, boost::asio::awaitable<void> task);

// Starts the task made by `start`; whenever a failure escapes it, logs the
// failure, waits `retryAfter` (one second at least) and starts a new one.
// For tasks the service cannot do without (the accept loop, the
// registration schedule). A task that returns normally is not restarted.
void spawnRestarting(const boost::asio::any_io_executor& executor, std::string name,
                     std::function<boost::asio::awaitable<void>()> start, std::chrono::seconds retryAfter);

// The record a failed task leaves: "Task <name> failed: <text>", with the
// failure's text and stack trace attached.
void logTaskFailure(const std::string& name, std::exception_ptr failure);

}  // namespace userserver::logging
