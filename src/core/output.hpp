#pragma once
// Standard output and standard error. Every piece goes into one ordered queue
// of (stream, bytes), so lines keep their order, standard output against
// standard error included. While the event loop runs, the queue is written
// once per loop turn and only as far as each descriptor takes it without
// waiting: a reader that stops reading can never stall the loop. Before the
// loop runs (and with no loop at all) pieces are written at once.
//
// Pipes and terminals are written through a non-blocking open file
// description of their own, so a reader that stops (a full pipe, a terminal
// nobody reads or one stopped with XOFF) is waited for on the loop, never in
// a write. Each write to a pipe carries whole lines of at most PIPE_BUF bytes,
// which the pipe takes atomically: another process writing into the same pipe
// cannot cut our lines. When a stream is the journal (JOURNAL_STREAM names
// it), each line becomes an entry of its own with its level as the entry's
// priority: through the journal's native socket beside the stream where
// there is one, else on the stream with the syslog level prefix ("<3>",
// "<6>") that journald reads; a long line is carried on in lines of its own
// (core/journal_lines.hpp). Anywhere else the bytes are as given.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

namespace userserver::core {

// How urgent a piece of output is: the syslog level its lines carry where
// the stream is the journal. Nowhere else does it change a byte.
enum class Priority { error = 3, info = 6 };

// Standard output's pieces are informational, standard error's are failure
// reports, unless the caller says otherwise.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);
void writeStdout(std::string_view text, Priority priority);
void writeStderr(std::string_view text, Priority priority);

enum class Stream { out = 0, err = 1 };

// The ordered queue for a pair of descriptors; the process has one for
// descriptors 1 and 2 (processOutput). A stream whose queue would grow past
// `limit` bytes drops whole pieces and counts their lines; once there is room
// again one line reports how many were dropped, where they were dropped. A
// stream whose reader went away (EPIPE) is written no more.
class OutputQueue {
public:
    static constexpr std::size_t defaultLimit = std::size_t(4) << 20;

    OutputQueue(int outFd, int errFd, std::size_t limit = defaultLimit);
    ~OutputQueue();
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    // At Priority::info for Stream::out, Priority::error for Stream::err.
    void write(Stream stream, std::string_view text);
    void write(Stream stream, std::string_view text, Priority priority);

    // From now on the queue is written from the loop of `executor`.
    void attach(boost::asio::any_io_executor executor);
    // Back to writing at once; what is queued is flushed first.
    void detach();

    // Writes what is queued, waiting for a stalled descriptor while it keeps
    // taking bytes, but giving up after `patience` without progress.
    void flush(std::chrono::milliseconds patience = std::chrono::seconds(1));

    // The descriptors were pointed elsewhere (dup2, as a test that captures
    // a stream does): what is queued goes where they pointed, and from now
    // on they are written as they are now. A description of the stream's
    // own would otherwise still reach the old place.
    void redirected();

    std::size_t queuedBytes() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

OutputQueue& processOutput();

// The process's output is pumped by this loop while the object lives, and
// flushed when it ends, at std::terminate and by flushOutput.
class OutputPump {
public:
    explicit OutputPump(boost::asio::any_io_executor executor);
    ~OutputPump();
    OutputPump(const OutputPump&) = delete;
    OutputPump& operator=(const OutputPump&) = delete;
};

// For paths that end the process without unwinding (std::_Exit).
void flushOutput();

}  // namespace userserver::core
