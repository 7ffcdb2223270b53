#pragma once
// What the listener writes about requests that go wrong: failures of its
// own on standard error, and faults of clients counted per episode.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/clock.hpp"

namespace userserver::http {

// "ERROR - " with the local time, then the first line, the failure's text
// and its stack trace, on standard error.
void reportError(std::string_view firstLine, std::string_view text, std::string_view trace);

// Faults of one kind that clients cause. The first of an episode is
// reported in full, the rest only counted; the count is reported once the
// kind has been quiet for a while, and now and then while it is not. A
// flood of bad requests then writes a few lines instead of one report per
// request, and cannot push the service's own records past a journal's rate
// limit. Its times are the listener's (http/clock.hpp).
class FaultEpisode {
public:
    // The first `inFull` faults of an episode are reported in full.
    explicit FaultEpisode(std::uint32_t inFull = 1) : inFull_(inFull) {}

    // True when this fault is to be reported in full: it opens an episode,
    // or comes within the first `inFull` of it.
    bool occurred(Clock::time_point now);

    // The faults counted and not yet reported, when it is time to report
    // them: the episode has been quiet for `quiet` (and ends), or its last
    // count is `every` old.
    std::optional<std::uint64_t> countDue(Clock::time_point now, Clock::duration quiet, Clock::duration every);

    bool open() const { return open_; }

private:
    std::uint32_t inFull_;
    std::uint32_t inFullLeft_ = 0;
    bool open_ = false;
    std::uint64_t unreported_ = 0;
    Clock::time_point last_;
    Clock::time_point reported_;
};

// A kind of fault that a handler finds in a request and that its client
// can repeat at will: a request object it cannot use, a body the client
// left. Described by the handler's static data; the listener that got the
// request counts its episodes like those of its own kinds (ClientFaults),
// and its watchdog reports their counts. The first few of an episode are
// each reported in full: someone trying a client by hand makes a few
// mistakes in a row, and each deserves its record; a flood of them costs
// the same few records.
struct RequestFault {
    static constexpr std::uint32_t inFull = 10;

    // Writes the record of `count` faults of the kind that were counted and
    // not reported.
    void (*reportCount)(std::uint64_t count);
};

// The faults of one listener's clients: the two kinds the listener sees
// itself, and the kinds its handlers find in requests. Each fault is stamped
// with the time of the listener's clock, on which its watchdog ticks too.
class ClientFaults {
public:
    explicit ClientFaults(const Clock& clock) : clock_(clock) {}

    // A head that cannot be read, or is refused before a handler sees it:
    // "Error parsing request." on standard error.
    void unparsable(std::string_view text, std::string_view trace);
    // A body whose framing broke: the client got 400 and its connection
    // closes. A record at INFO: nothing failed on the service's side.
    void brokenFraming(std::string_view method, std::string_view target, std::string_view text);
    // A fault of that kind in a request (Request::clientFault): true when it
    // is to be reported in full.
    bool occurred(const RequestFault& kind);

    // Reports the counts that are due; called about once a second while an
    // episode is open.
    void tick(Clock::time_point now);
    bool open() const;

private:
    const Clock& clock_;
    FaultEpisode unparsable_;
    FaultEpisode brokenFraming_;
    // Few, each met once: in the order they were first met.
    struct KindEpisode {
        const RequestFault* kind;
        FaultEpisode episode;
    };
    std::vector<KindEpisode> requestFaults_;
};

}  // namespace userserver::http
