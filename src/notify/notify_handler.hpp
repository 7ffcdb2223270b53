#pragma once
// POST /notify: a JSON object in the body becomes a desktop notification.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "http/message.hpp"
#include "text/json.hpp"

namespace userserver::notify {

// What shows the notification and yields its id; sendNotification in the
// service, a stand-in where no bus is wanted (fuzzing, benchmarks of the
// HTTP side alone). The object is handed over, not lent: a request that
// waits on the bus should not keep its parsed body alive. With it comes the
// request it was read from, whose listener counts the faults of the object
// that a client can repeat at will (http::Request::clientFault).
using NotificationSender = std::function<boost::asio::awaitable<std::uint32_t>(text::JsonObject, http::Request)>;

// Bus calls that one handler lets wait at once. Each waiting call holds a
// bus connection and the client's HTTP connection, two descriptors, so 256
// of them stay well inside the usual limit of 1024 open files and leave
// room for /health, the registration and the listener; no desktop shows
// anywhere near that many notifications at once when it is healthy.
inline constexpr std::size_t defaultBusCallLimit = 256;

// Seconds a client is asked to wait when the limit is reached.
inline constexpr int busyRetryAfterSeconds = 5;

// The /notify handler with its sender. Beyond `busCallLimit` calls in
// flight, requests are answered 503 without touching the bus.
http::Handler makeNotifyHandler(NotificationSender sender, std::size_t busCallLimit = defaultBusCallLimit);

}  // namespace userserver::notify
