#pragma once
// Telling the message proxy where this service can be reached.

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/app_config.hpp"

namespace userserver::registration {

// The host's first non-loopback, non-link-local IPv4 address, or "127.0.0.1".
boost::asio::awaitable<std::string> getMyIp();

// One registration; fails with an error whose text form says what went wrong.
boost::asio::awaitable<void> registerClient(const config::AppConfig& config);

// Starts the schedule on the executor and returns at once; never fails.
void startPeriodicRegistration(boost::asio::any_io_executor executor, const config::AppConfig& config);

}  // namespace userserver::registration
