#pragma once
// Telling the message proxy where this service can be reached.

#include <chrono>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/app_config.hpp"
#include "core/failure.hpp"

namespace userserver::registration {

// A registration that did not succeed. Carries one message.
class HttpError : public core::Failure {
public:
    explicit HttpError(const std::string& message) : Failure("HttpException: " + message) {}
};

// How long one registration may take, from the start of its request.
inline constexpr std::chrono::seconds registrationTimeLimit{10};

// The host's first non-loopback, non-link-local IPv4 address, or "127.0.0.1".
boost::asio::awaitable<std::string> getMyIp();

// One registration; fails with an error whose text form says what went wrong.
boost::asio::awaitable<void> registerClient(const config::AppConfig& config);

// One registration of the schedule: never fails, records its outcome in the
// wait that later turns read.
boost::asio::awaitable<void> registrationAttempt(config::AppConfig config);

// Starts the schedule on the executor and returns at once; never fails.
void startPeriodicRegistration(boost::asio::any_io_executor executor, const config::AppConfig& config);

}  // namespace userserver::registration
