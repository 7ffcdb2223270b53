#pragma once
// Out of descriptors, the listener closes the connections that made the
// least progress, so that a new client (a health check) is served: first
// those that have sent nothing it serves (silent since the accept, or
// dropping what follows a reply), then heads not yet whole, then kept-alive
// connections waiting for their next request, then bodies that stopped or
// trickle, each rank the one that waited longest first. A request whose
// head is in and whose body keeps coming, one being handled or answered,
// and one accepted a moment ago stay. The rule is shedding.cpp's alone.

#include <cstdint>

namespace userserver::http {

enum class Shed : std::uint8_t { Nothing, PartialHead, KeptAlive, SlowBody, Stays };

}  // namespace userserver::http
