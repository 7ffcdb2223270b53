#pragma once
// POST /notify: a JSON object in the body becomes a desktop notification.

#include <cstdint>
#include <functional>

#include "http/message.hpp"
#include "text/json.hpp"

namespace userserver::notify {

boost::asio::awaitable<http::Reply> notifyHandler(http::Request& request);

// What shows the notification and yields its id; sendNotification in the
// service, a stand-in where no bus is wanted (fuzzing, benchmarks of the
// HTTP side alone).
using NotificationSender = std::function<boost::asio::awaitable<std::uint32_t>(const text::JsonObject&)>;

// notifyHandler with another sender.
http::Handler makeNotifyHandler(NotificationSender sender);

}  // namespace userserver::notify
