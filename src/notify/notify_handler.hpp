#pragma once
// POST /notify: a JSON object in the body becomes a desktop notification.

#include "http/message.hpp"

namespace userserver::notify {

boost::asio::awaitable<http::Reply> notifyHandler(http::Request& request);

}  // namespace userserver::notify
