#pragma once
// The reply as it goes on the wire, and the listener's own canned replies.

#include <string>

#include "http/message.hpp"

namespace userserver::http {

// Status line, the service's default headers, the reply's own headers
// (names in lower case), always a content-length, never chunked. A reply
// whose body was stripped states the length it declares.
std::string toWire(const Reply& reply, unsigned version, bool keepAlive);

// A reply of the listener itself (400, 431, 500). Its only other reply of
// its own is the interim 100 Continue below; a 413 comes from a handler.
Reply plainReply(unsigned status, std::string body);

// The interim reply that asks a client waiting on `Expect: 100-continue`
// for its body.
inline constexpr std::string_view continueWire = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace userserver::http
