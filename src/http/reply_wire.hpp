#pragma once
// The reply as it goes on the wire, and the listener's own canned replies.

#include <string>

#include "http/message.hpp"

namespace userserver::http {

// Status line, the service's default headers, the reply's own headers
// (names in lower case), always a content-length, never chunked. A reply
// whose body was stripped states the length it declares.
std::string toWire(const Reply& reply, unsigned version, bool keepAlive);

// A plain-text reply of the listener itself (400, 431, 500). Its others
// are the interim 100 Continue below and the 408 of a body evicted for
// room (Connection::evict), which says what a handler's 408 says; a 413
// comes from a handler.
Reply plainReply(unsigned status, std::string body);

// The interim reply that asks a client waiting on `Expect: 100-continue`
// for its body.
inline constexpr std::string_view continueWire = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace userserver::http
