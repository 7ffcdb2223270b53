#pragma once
// Where a request head stands, by the bytes of it that have come: the one
// reading of a head before the parser, for the listener's waiting set and
// for a connection alike. Beast parses a head only once its blank line is
// in, and does not look for a bare LF before: a head whose lines end in a
// bare LF has no blank line, and would wait for its time limit.

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace userserver::http {

enum class HeadScan {
    Incomplete,
    // Its blank line is in: the parser has it all.
    Whole,
    // A line before any blank line ends in a bare LF: refused at once.
    BareLineFeed,
};

// `from` is where the bytes not looked at before begin; an incomplete head
// has been looked at to its end.
inline HeadScan scanHead(std::string_view bytes, std::size_t& from) {
    const std::size_t blank = bytes.find("\r\n\r\n", from - std::min<std::size_t>(from, 3));
    const std::size_t end = std::min(blank, bytes.size());
    for (; from < end; ++from)
        if (bytes[from] == '\n' && (from == 0 || bytes[from - 1] != '\r')) return HeadScan::BareLineFeed;
    return blank == std::string_view::npos ? HeadScan::Incomplete : HeadScan::Whole;
}

}  // namespace userserver::http
