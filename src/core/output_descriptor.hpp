#pragma once
// One standard stream as the output queue writes it: what kind of file it
// is, a descriptor of our own where the inherited one is shared, and a write
// that never waits.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/journal_lines.hpp"

namespace userserver::core {

enum class StreamKind {
    unknown,
    direct,      // regular file, /dev/null, a terminal not to be opened again: written as it comes
    pipe,        // a private non-blocking open file description of the pipe
    pipePolled,  // a pipe that could not be opened again: poll, then PIPE_BUF
    terminal,    // a private non-blocking open file description of the terminal
    socket,      // send with MSG_DONTWAIT
    journal,     // the journal's stream, written as entries through journald's native socket
    closed,
};

struct StreamDescriptor {
    explicit StreamDescriptor(int fd) : fd(fd) {}
    int fd;
    StreamKind kind = StreamKind::unknown;
    int writeFd = -1;
    std::size_t queued = 0;
    std::size_t droppedLines = 0;
    // Set where the stream is the journal, which reads a level at the start
    // of each line.
    std::optional<JournalLines> journal;
    // A flush before the loop runs gave up on this descriptor; until it takes
    // bytes again, such flushes do not wait for it.
    bool outOfPatience = false;
    // Wakes the loop when the descriptor takes bytes again: an epoll set of
    // its own that holds only this descriptor, so that Asio may make the set
    // non-blocking without touching a description other processes share.
    int epollFd = -1;
    bool epollArmed = false;
    std::unique_ptr<boost::asio::posix::stream_descriptor> waiter;
    std::unique_ptr<boost::asio::steady_timer> retry;
    bool waiting = false;
};

// How far a write got: bytes taken, or why none were.
struct WriteOutcome {
    std::size_t taken = 0;
    bool wouldBlock = false;
    bool gone = false;
};

// Looks at the descriptor once: its kind, the descriptor to write through,
// and whether JOURNAL_STREAM names it.
void classify(StreamDescriptor& d);

// As much of `data` as the descriptor takes now; to a pipe, whole lines of
// at most PIPE_BUF bytes; to the journal's native socket, whole lines, one
// entry each.
WriteOutcome writeSome(StreamDescriptor& d, std::string_view data);

}  // namespace userserver::core
