#pragma once
// Shows one notification on the desktop through org.freedesktop.Notifications
// on the session bus, over a fresh connection that is always closed.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "text/json.hpp"

namespace userserver::notify {

// Completes with the notification id once the connection is closed, or
// fails with core::FormatError, FieldTypeError or one of the dbus failures;
// with CountedFault in place of a fault of the request object that its
// episode (counted through `from`, the HTTP request it came in) counts, and
// then without writing a line.
// The request object is let go as soon as the Notify call is built, before
// the wait for the bus.
boost::asio::awaitable<std::uint32_t> sendNotification(text::JsonObject request, http::Request from);

}  // namespace userserver::notify
