#pragma once
// Lines for the journal's stream protocol. journald reads an entry's
// priority from a "<N>" at the start of each line, and cuts a line longer
// than its LineMax (48 KiB by default, less where it is configured so) into
// entries of their own, reading a "<N>" at the start of each piece again.
// Left to journald, a client's text deep in a long line (a request object
// in the log) could begin an entry and choose its priority. So every line
// gets the service's level, and a line that would pass 1 KiB is ended by us
// and goes on in a line that begins with the level and a mark of ours: the
// journal cuts nothing wherever LineMax is 1 KiB or more, and keeps every
// byte of the record.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/output.hpp"

namespace userserver::core {

class JournalLines {
public:
    // Bytes of one line at most, its level and line feed included.
    static constexpr std::size_t lineMax = 1024;
    // What a line carried on from the one before begins with, after its level.
    static constexpr std::string_view continuation = "  (continued) ";

    // `text` as the journal is to get it, following what the stream was
    // given before.
    std::string mark(std::string_view text, Priority priority);

private:
    // Bytes of the stream's current line so far, its level included.
    std::size_t column_ = 0;
};

}  // namespace userserver::core
