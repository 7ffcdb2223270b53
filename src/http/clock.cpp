#include "http/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/use_tuple.hpp"

namespace userserver::http {

namespace {

class SteadyClock final : public Clock {
public:
    SteadyClock() : Clock(System{}) {}
    boost::asio::awaitable<void> sleep(duration d) override {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
        co_await timer.async_wait(core::useTuple);
    }
};

}  // namespace

Clock& Clock::steady() {
    static SteadyClock clock;
    return clock;
}

}  // namespace userserver::http
