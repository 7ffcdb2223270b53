#pragma once
// Lines for the journal. journald reads an entry's priority from a "<N>" at
// the start of each line of a stream, and cuts a line longer than its
// LineMax (48 KiB by default, down to 79 bytes where it is configured so)
// into entries of their own, reading a "<N>" at the start of each piece
// again. Left to journald, a client's text deep in a long line (a request
// object in the log) could begin an entry and choose its priority. So every
// line gets the service's level, and a line that would pass the limit is
// ended by us and goes on in a line that begins with the level and a mark
// of ours, keeping every byte of the record.
//
// Where journald's native socket takes the service's lines (one entry
// each, its priority a field of its own: nothing in the text is read as a
// level, nor cut), the limit is journald's default LineMax, so a line
// looks as a default journal would make it. On the stream itself, which
// only a journal without its native socket at hand gets, lines fit the
// smallest LineMax journald accepts: no setting cuts one.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/output.hpp"

namespace userserver::core {

class JournalLines {
public:
    // Bytes of one line at most, its level and line feed included.
    static constexpr std::size_t nativeLineMax = 48 * 1024;
    static constexpr std::size_t streamLineMax = 79;
    // What a line carried on from the one before begins with, after its level.
    static constexpr std::string_view continuation = "  (continued) ";

    explicit JournalLines(std::size_t lineMax) : lineMax_(lineMax) {}

    // `text` as the journal is to get it, following what the stream was
    // given before.
    std::string mark(std::string_view text, Priority priority);

private:
    std::size_t lineMax_;
    // Bytes of the stream's current line so far, its level included.
    std::size_t column_ = 0;
};

}  // namespace userserver::core
