#pragma once
// The reply as it goes on the wire, and the listener's own canned replies.

#include <string>

#include "http/message.hpp"

namespace userserver::http {

// Status line, the service's default headers, the reply's own headers
// (names in lower case), always a content-length, never chunked. A reply
// whose body was stripped states the length it declares.
std::string toWire(const Reply& reply, unsigned version, bool keepAlive);

// The listener's own replies, from here alone: 400 and 431 for a head it
// refuses, 500 for a handler that failed, in plain text; 408 for a body
// closed to make room when descriptors ran out, in the form of a handler's
// 408, so that the request log tells what was sent. Each is written with
// the version of the request line where it was read. Its only other reply
// is the interim 100 Continue below; a 413 comes from a handler.
Reply listenerReply(unsigned status);
inline constexpr std::string_view evictedBodyText =
    "The request body stopped arriving while the service ran out of connections: its connection was closed to make "
    "room for others";

// The interim reply that asks a client waiting on `Expect: 100-continue`
// for its body.
inline constexpr std::string_view continueWire = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace userserver::http
