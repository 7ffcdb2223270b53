#pragma once
// The message proxy: its address, the way there (direct or through a forward
// proxy, and why), and whether a connection can be made, without sending a
// registration.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "check/report.hpp"
#include "config/app_config.hpp"

namespace userserver::check {

// Whether the message proxy's host is a loopback address.
bool proxyOnThisHost(const config::AppConfig& config);

boost::asio::awaitable<std::vector<Item>> messageProxyItems(config::AppConfig config);

}  // namespace userserver::check
