#include "http/fault_report.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "core/failure.hpp"
#include "core/output.hpp"
#include "logging/logger.hpp"
#include "text/escape_controls.hpp"
#include "text/time_text.hpp"

namespace userserver::http {

namespace {

// An episode ends after this long without a fault of its kind; while it
// goes on, its count is told this often.
constexpr auto quietTime = std::chrono::seconds(10);
constexpr auto countEvery = std::chrono::seconds(60);

}  // namespace

void reportError(std::string_view firstLine, std::string_view text, std::string_view trace) {
    // Built whole and written in one call. `firstLine` is not escaped, since `serve()` passes one
    // with a line break of its own.
    std::string out = "ERROR - ";
    out += text::isoLocalTimeSpaced(std::chrono::system_clock::now());
    out += '\n';
    out += firstLine;
    out += '\n';
    // The failure's text may quote what a peer sent; it must not start lines.
    text::appendEscapedControls(out, text);
    out += '\n';
    if (!trace.empty()) {
        out += trace;
        out += '\n';
    }
    core::writeStderr(out);
}

bool FaultEpisode::occurred(Clock::time_point now) {
    last_ = now;
    if (!open_) {
        open_ = true;
        reported_ = now;
        inFullLeft_ = inFull_ > 0 ? inFull_ - 1 : 0;
        return true;
    }
    if (inFullLeft_ > 0) {
        --inFullLeft_;
        return true;
    }
    ++unreported_;
    return false;
}

std::optional<std::uint64_t> FaultEpisode::countDue(Clock::time_point now, Clock::duration quiet,
                                                    Clock::duration every) {
    if (!open_) return std::nullopt;
    const bool over = now - last_ >= quiet;
    // With faults at 0, 3 and 5 s, the first is reported and two are counted; at 15 s the episode
    // is over and 2 is returned. A lone fault ends its episode with 0, which `tick()` does not
    // print.
    if (!over && (now - reported_ < every || unreported_ == 0)) return std::nullopt;
    if (over) open_ = false;
    reported_ = now;
    return std::exchange(unreported_, 0);
}

void ClientFaults::unparsable(std::string_view text, std::string_view trace) {
    if (unparsable_.occurred(clock_.now())) reportError("Error parsing request.", text, trace);
}

void ClientFaults::brokenFraming(std::string_view method, std::string_view target, std::string_view text) {
    if (!brokenFraming_.occurred(clock_.now())) return;
    logging::log().info("The body of " + std::string(method) + " " + std::string(target) +
                        " could not be read: " + std::string(text) + "; the client got 400 and was disconnected");
}

void ClientFaults::tick(Clock::time_point now) {
    if (auto count = unparsable_.countDue(now, quietTime, countEvery); count && *count > 0)
        reportError("Error parsing request.",
                    std::to_string(*count) + " more requests could not be parsed; only the first was reported", "");
    if (auto count = brokenFraming_.countDue(now, quietTime, countEvery); count && *count > 0)
        logging::log().info(std::to_string(*count) +
                            " more request bodies could not be read for their framing; each client got 400");
    for (auto& [kind, episode] : requestFaults_)
        if (auto count = episode.countDue(now, quietTime, countEvery); count && *count > 0) kind->reportCount(*count);
}

bool ClientFaults::occurred(const RequestFault& kind) {
    auto it = std::find_if(requestFaults_.begin(), requestFaults_.end(),
                           [&](const KindEpisode& known) { return known.kind == &kind; });
    if (it == requestFaults_.end()) it = requestFaults_.insert(it, {&kind, FaultEpisode(RequestFault::inFull)});
    return it->episode.occurred(clock_.now());
}

bool ClientFaults::open() const {
    return unparsable_.open() || brokenFraming_.open() ||
           std::any_of(requestFaults_.begin(), requestFaults_.end(),
                       [](const KindEpisode& known) { return known.episode.open(); });
}

}  // namespace userserver::http
