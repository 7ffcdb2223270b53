#pragma once
// Every limit of the listener in one place: time limits, what counts as a
// stalled body, sizes, batches and the watchdog's tick, each with the nginx
// or HAProxy setting it stands for.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace userserver::http {

// The largest request body a handler may read (nginx:
// client_max_body_size).
inline constexpr std::uint64_t maxBodyBytes = 1024 * 1024;

struct ServerLimits {
    // From the end of one request (or the accept) until the whole next
    // request head is in, whatever arrives meanwhile; covers idle keep-alive
    // connections and clients that send their headers slowly (nginx:
    // client_header_timeout and keepalive_timeout; HAProxy: timeout
    // http-request and timeout http-keep-alive).
    std::chrono::seconds headerTimeout{30};
    // Receiving a body: the longest wait for its next bytes (nginx's
    // client_body_timeout, which also counts between reads), and the time it
    // may take in all (Apache: mod_reqtimeout's body timeout). A body that
    // stops arriving for so long, or that trickles for longer, is cut (408).
    std::chrono::seconds bodyStall{10};
    std::chrono::seconds bodyTimeout{60};
    // A connection kept alive that has waited so long for its next request
    // goes back to the listener's waiting set, where it costs what a silent
    // one does (nginx frees an idle keep-alive connection's buffer the same
    // way). Not at once: a client that goes on sending requests would pay
    // for the way back and forth on each.
    std::chrono::seconds parkAfter{1};
    // Sending a reply, or the go-ahead for a body (nginx: send_timeout;
    // HAProxy: timeout client).
    std::chrono::seconds writeTimeout{30};
    // The request line and headers together (nginx:
    // large_client_header_buffers; HAProxy: tune.bufsize less
    // tune.maxrewrite).
    std::uint32_t maxHeaderBytes = 16 * 1024;
    // What the heads not yet whole may hold together, in the listener's
    // waiting set and in connections alike: when a head grows past it, the
    // heads that have waited longest are closed, never the one that grew
    // (nginx bounds each head alone, by large_client_header_buffers).
    std::uint64_t headBudgetBytes = std::uint64_t(16) << 20;
    // What may wait unparsed while a body is read: a chunk-size line with
    // its extensions, or the trailers.
    std::uint32_t maxFramingBytes = 4 * 1024;
    // What the bodies being received may take together (each one is at most
    // maxBodyBytes): sixteen of the largest, or thousands of usual ones
    // (HAProxy: tune.buffers.limit; nginx writes large bodies to disk).
    std::uint64_t bodyBudgetBytes = std::uint64_t(16) << 20;
    // After a reply that leaves a body unread, the connection is half-closed
    // and what the client still sends is read and dropped, so that the
    // client, still writing, reads the reply instead of a reset. For so
    // long without a byte, so long in all (nginx: lingering_timeout and
    // lingering_time), and so many bytes at most: after a refusal of a
    // well-formed request, whose client may be sending a large body in good
    // faith, and after a head or framing that could not be read, from which
    // little is worth reading.
    std::chrono::seconds lingerSilence{2};
    std::chrono::seconds lingerTotal{10};
    std::uint64_t lingerBytes = std::uint64_t(64) << 20;
    std::uint64_t faultLingerBytes = std::uint64_t(1) << 20;

    // A body that has had no byte for so long gives way to one that needs
    // room in the budget (HAProxy's buffer wait queue, which serves the
    // stream that can make progress).
    std::chrono::milliseconds giveWayAfter{1000};
    // A body of announced size whose bytes have come but find no room, with
    // no other body that may give way yet (all young, or still arriving),
    // waits so long at most, in line behind the bodies that waited before
    // it, for one that may (the first moment one stalls or trickles) or for
    // room given back, then is refused (HAProxy: timeout queue, after which
    // a request that waits for a server's slot gets 503).
    std::chrono::milliseconds roomWait{2000};
    // A body that began half a second ago or more and got fewer bytes than this
    // in the last second trickles: it gives way to one that needs room, and
    // may be closed for room when descriptors run out, like one that
    // stalled (Apache: mod_reqtimeout's MinRate).
    std::uint64_t bodyMinRate = 1024;
    // Out of descriptors, a body that has had no byte for so long may be
    // closed to make room, like an idle connection: a client that sends its
    // body sends it in one go.
    std::chrono::milliseconds evictBodyAfter{250};
    // Out of descriptors, a connection accepted less than so long ago is not
    // closed: it has not had the time to send anything, and closing it
    // would only make room for the next one like it.
    std::chrono::milliseconds evictYoungerThan{100};
    // How often the watchdog looks at the time limits, parks kept-alive
    // connections and closes what is overdue (nginx: timer_resolution).
    std::chrono::milliseconds tick{1000};

    // What is read of a head at a time before its connection is made
    // (nginx: client_header_buffer_size).
    static constexpr std::size_t headPiece = 4096;
    // Out of descriptors with none to close, or out of buffers, the accept
    // loop pauses so long before it tries again (nginx: accept_mutex_delay).
    static constexpr std::chrono::milliseconds acceptPause{100};
    // Connections accepted before the loop serves others (nginx:
    // multi_accept; HAProxy: tune.maxaccept, 64 by default too).
    static constexpr std::size_t acceptBatch = 64;
    // Out of descriptors, connections closed at a time to make room.
    static constexpr std::size_t evictBatch = 32;
    // Overdue arrivals closed, or overdue connections expired, before the
    // loop serves others (HAProxy: tune.runqueue-depth). Small: each
    // connection expired writes its reply as it resumes, and thousands of
    // bodies that stalled together would hold up a health check for as long.
    static constexpr std::size_t expireBatch = 32;
    // Socket states made ahead for the loop's reactor (Server::makeReactorStates).
    static constexpr std::size_t reactorStateBatch = 64;
    // Events taken from the waiting set at a time (nginx: the events array of
    // epoll_wait).
    static constexpr int eventBatch = 64;
    // Empty lines ignored before a request line; a request with more gets
    // 400 (nginx and HAProxy skip any number).
    static constexpr std::size_t emptyLinesBefore = 3;
    // Parks in one turn of the watchdog after which the heap is trimmed, and
    // the fall in connections held (an attack that ended) after which it is.
    static constexpr std::size_t trimAfterParks = 16;
    static constexpr std::size_t trimAfterFall = 256;
};

}  // namespace userserver::http
