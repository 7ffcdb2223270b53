#pragma once
// What a connection is doing, one phase at a time, and where that puts it
// when descriptors run out.

#include <cstdint>

namespace userserver::http {

// A connection's one phase, changed only by Connection::enter, which keeps
// the listener's queues current with it. Closed and Parked are final.
enum class Phase : std::uint8_t {
    // Kept alive (or made without a byte), waiting for the first bytes of
    // a next request: may be parked.
    BetweenRequests,
    // A head has begun and is not whole yet, or a refusal of it is written.
    WithinHead,
    // The head is in: the handler runs, or the reply is written.
    Handling,
    // The handler reads the body, within its share of the body budget.
    ReadingBody,
    // The reply is out; the rest of a body nobody reads is dropped.
    DroppingBody,
    // Half-closed after a reply, dropping what the client still sends.
    Lingering,
    // The descriptor went back to the listener's waiting set.
    Parked,
    Closed,
};

// Out of descriptors, the listener closes the connections that made the
// least progress, so that a new client (a health check) is served: first
// those that have sent nothing it serves (silent since the accept, or
// dropping what follows a reply), then heads not yet whole, then kept-alive
// connections waiting for their next request, then bodies that stopped or
// trickle, each rank the one that waited longest first. A request whose
// head is in and whose body keeps coming, one being handled or answered,
// and one accepted a moment ago stay. The rule is shedding.cpp's alone.
enum class Shed : std::uint8_t { Nothing, PartialHead, KeptAlive, SlowBody, Stays };

}  // namespace userserver::http
