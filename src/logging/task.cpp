/*
 * Runs coroutines detached on an executor and turns an exception that escapes one into a log
 * record. spawn learns of the failure in its completion handler; spawnRestarting wraps the task in
 * a loop that logs failures itself, so the outer coroutine lives on across restarts.
 */
#include "logging/task.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/failure.hpp"
#include "logging/logger.hpp"

namespace userserver::logging {

namespace asio = boost::asio;

// `failure` must not be null: the exception's type and text are reached by rethrowing it.
void logTaskFailure(const std::string& name, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::string text = core::textOf(e);
        log().severe("Task " + name + " failed: " + text, text, core::stackTraceOf(e));
    } catch (...) {
        log().severe("Task " + name + " failed: unknown failure", "unknown failure", core::currentStackTrace());
    }
}

void spawn(const asio::any_io_executor& executor, std::string name, asio::awaitable<void> task) {
    asio::co_spawn(executor, std::move(task), [name = std::move(name)](std::exception_ptr failure) {
        if (failure) logTaskFailure(name, failure);
    });
}

namespace {

// The loop that keeps a task going; takes everything by value, since it
// outlives the call that starts it.
asio::awaitable<void> keepRunning(std::string name, std::function<asio::awaitable<void>()> start,
                                  std::chrono::seconds retryAfter) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    for (;;) {
        std::exception_ptr failure;
        try {
            co_await start();
            co_return;
        } catch (...) {
            // Kept for use after the handler, since co_await is not allowed inside a catch block.
            failure = std::current_exception();
        }
        logTaskFailure(name, failure);
        // A retryAfter of 0 becomes 1 second, so a task that fails at once cannot spin the loop.
        pause.expires_after(std::max(retryAfter, std::chrono::seconds(1)));
        boost::system::error_code ignored;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

}  // namespace

void spawnRestarting(const asio::any_io_executor& executor, std::string name,
                     std::function<asio::awaitable<void>()> start, std::chrono::seconds retryAfter) {
    // The name is copied, not moved, because it is read twice in one argument list, whose
    // evaluation order is unspecified.
    spawn(executor, name, keepRunning(name, std::move(start), retryAfter));
}

}  // namespace userserver::logging
