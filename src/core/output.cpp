#include "core/output.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <exception>
#include <optional>

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "core/output_descriptor.hpp"

namespace userserver::core {

namespace asio = boost::asio;

namespace {

// Text waiting for one stream; `written` is how far a partial write got, so the next attempt goes
// on from there.
struct Piece {
    int stream;
    std::string bytes;
    std::size_t written = 0;
};

// Counts line feeds, but at least one, so a fragment without a line end still shows up in the drop
// report.
std::size_t linesIn(std::string_view text) {
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
}

std::string droppedReport(int stream, std::size_t lines) {
    return "[output] " + std::to_string(lines) + (lines == 1 ? " line" : " lines") + " dropped: standard " +
           (stream == 0 ? "output" : "error") + " was not being read\n";
}

}  // namespace

// Held by a shared_ptr so that handlers can keep weak ones: a handler that runs after the queue is
// gone finds no state and does nothing.
struct OutputQueue::State : std::enable_shared_from_this<OutputQueue::State> {
    StreamDescriptor streams[2];
    // Bytes allowed to wait per stream, not for both together.
    std::size_t limit;
    std::deque<Piece> queue;
    std::optional<asio::any_io_executor> executor;
    bool flushPosted = false;

    State(int outFd, int errFd, std::size_t limit)
        : streams{StreamDescriptor(outFd), StreamDescriptor(errFd)}, limit(limit) {}

    ~State() {
        for (auto& d : streams) {
            dropWaiter(d);
            // Only a descriptor opened separately for writing is closed; `fd` itself stays with
            // whoever passed it in.
            if (d.writeFd >= 0 && d.writeFd != d.fd) ::close(d.writeFd);
        }
    }

    // Destroying the waiter or timer cancels its handler, which then returns on the error code
    // without clearing `waiting`. So that is done here; otherwise schedule() would hold back for a
    // wake-up that cannot come. A new epoll set starts empty, hence `epollArmed` goes too.
    void dropWaiter(StreamDescriptor& d) {
        d.waiter.reset();  // closes the epoll set
        d.retry.reset();
        d.epollFd = -1;
        d.epollArmed = false;
        d.waiting = false;
    }

    void enqueue(int stream, std::string_view text) {
        streams[stream].queued += text.size();
        // Consecutive pieces for one stream become one write.
        if (!queue.empty() && queue.back().stream == stream)
            queue.back().bytes.append(text);
        else
            queue.push_back(Piece{stream, std::string(text)});
    }

    // The drop report: an informational line like any plain one.
    std::string reportFor(int stream) {
        StreamDescriptor& d = streams[stream];
        std::string report = droppedReport(stream, d.droppedLines);
        if (d.journal) {
            JournalLines lines = *d.journal;
            report = lines.mark(report, Priority::info);
        }
        return report;
    }

    // Takes the text whole or drops it whole and counts its lines. A closed stream swallows it
    // uncounted.
    void add(int stream, std::string_view text, Priority priority) {
        StreamDescriptor& d = streams[stream];
        if (d.kind == StreamKind::unknown) classify(d);
        if (d.kind == StreamKind::closed) return;
        // Only the journal's lines are looked at; everywhere else the
        // piece goes as it is.
        std::string marked;
        // Marked on a copy, stored back only once the text is queued: a dropped text must not move
        // the column of the stream.
        std::optional<JournalLines> lines = d.journal;
        if (lines) {
            marked = lines->mark(text, priority);
            text = marked;
        }
        if (d.droppedLines > 0) {
            const std::string report = reportFor(stream);
            // Report and text go in together or not at all. With a limit of 100, 30 bytes queued,
            // a report of 61 and a text of 20, the sum is 111, so the text is dropped too, though
            // alone it would fit; the gap is thus reported before later text appears.
            if (d.queued + report.size() + text.size() > limit) {
                d.droppedLines += linesIn(text);
                return;
            }
            d.droppedLines = 0;
            enqueue(stream, report);
        } else if (d.queued + text.size() > limit) {
            d.droppedLines += linesIn(text);
            return;
        }
        enqueue(stream, text);
        d.journal = lines;
    }

    // Writes as much as the descriptors take without waiting; the stream
    // that stalled the queue, if any.
    std::optional<int> writeQueued() {
        while (!queue.empty()) {
            Piece& piece = queue.front();
            StreamDescriptor& d = streams[piece.stream];
            const std::string_view rest = std::string_view(piece.bytes).substr(piece.written);
            const WriteOutcome outcome =
                d.kind == StreamKind::closed ? WriteOutcome{0, false, true} : writeSome(d, rest);
            if (outcome.gone) {
                d.kind = StreamKind::closed;
                // Zeroed for the whole stream at once: its pieces further back are popped through
                // this same branch, which subtracts nothing.
                d.queued = 0;
                d.droppedLines = 0;
                queue.pop_front();
                continue;
            }
            if (outcome.wouldBlock) return piece.stream;
            if (outcome.taken > 0) d.outOfPatience = false;
            piece.written += outcome.taken;
            d.queued -= outcome.taken;
            if (piece.written == piece.bytes.size()) {
                // Copied first, because pop_front() destroys the piece that `piece` refers to.
                const int stream = piece.stream;
                queue.pop_front();
                // The drop report must not wait for a next line that may never come.
                if (d.queued == 0 && d.droppedLines > 0) {
                    enqueue(stream, reportFor(stream));
                    d.droppedLines = 0;
                }
            }
        }
        return std::nullopt;
    }

    void pump() {
        flushPosted = false;
        if (auto stalled = writeQueued()) waitWritable(*stalled);
    }

    // Posts one pump for a burst of writes instead of one per line.
    void schedule() {
        if (flushPosted || !executor) return;
        for (auto& d : streams)
            if (d.waiting) return;  // the stalled stream's wake-up writes the rest
        flushPosted = true;
        asio::post(*executor, [self = weak_from_this()] {
            if (auto state = self.lock()) state->pump();
        });
    }

    // Asio watches an epoll set holding the descriptor, not the descriptor itself. The set becomes
    // readable when the descriptor inside turns writable, which is why the wait below is a read
    // wait.
    void waitWritable(int stream) {
        StreamDescriptor& d = streams[stream];
        if (!executor || d.waiting) return;
        d.waiting = true;
        if (d.epollFd < 0 && d.kind != StreamKind::direct) {
            int fd = ::epoll_create1(EPOLL_CLOEXEC);
            if (fd >= 0) {
                d.epollFd = fd;
                d.waiter = std::make_unique<asio::posix::stream_descriptor>(*executor, fd);
            }
        }
        if (d.epollFd >= 0) {
            epoll_event ev{};
            ev.events = EPOLLOUT | EPOLLONESHOT;
            ev.data.fd = d.writeFd;
            // One-shot registrations stay in the set after firing, so later rounds rearm with MOD;
            // a second ADD would fail. If the call fails, the timer below takes over.
            if (::epoll_ctl(d.epollFd, d.epollArmed ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, d.writeFd, &ev) == 0) {
                d.epollArmed = true;
                d.waiter->async_wait(asio::posix::descriptor_base::wait_read,
                                     [self = weak_from_this(), stream](const boost::system::error_code& ec) {
                                         auto state = self.lock();
                                         if (ec || !state) return;
                                         StreamDescriptor& d = state->streams[stream];
                                         epoll_event ev{};
                                         // Collects the event without blocking; only this delivery
                                         // disarms the one-shot registration.
                                         while (::epoll_wait(d.epollFd, &ev, 1, 0) < 0 && errno == EINTR) {
                                         }
                                         // Cleared before the pump, which may stall again and
                                         // could not start a new wait while it is set.
                                         d.waiting = false;
                                         state->pump();
                                     });
                return;
            }
        }
        // No readiness to wait for: look again shortly.
        if (!d.retry) d.retry = std::make_unique<asio::steady_timer>(*executor);
        d.retry->expires_after(std::chrono::milliseconds(20));
        d.retry->async_wait([self = weak_from_this(), stream](const boost::system::error_code& ec) {
            auto state = self.lock();
            if (ec || !state) return;
            state->streams[stream].waiting = false;
            state->pump();
        });
    }

    // Waits for a stalled descriptor while it keeps taking bytes, up to
    // `patience` without progress. A `hurried` flush (each piece before the
    // loop runs) does not wait again for a descriptor that used up its
    // patience and has taken nothing since: a terminal stopped with XOFF
    // costs the start-up one patience, not one per line.
    void flushBlocking(std::chrono::milliseconds patience, bool hurried) {
        auto deadline = std::chrono::steady_clock::now() + patience;
        std::size_t before = queuedTotal();
        while (auto stalled = writeQueued()) {
            if (hurried && streams[*stalled].outOfPatience) return;
            const std::size_t now = queuedTotal();
            // Fewer bytes queued means the reader is alive, so the full patience starts again.
            if (now < before) {
                before = now;
                deadline = std::chrono::steady_clock::now() + patience;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                // What is still queued stays there for a later flush or pump.
                streams[*stalled].outOfPatience = true;
                return;
            }
            pollfd p{streams[*stalled].writeFd, POLLOUT, 0};
            // Waits in slices of at most 100 ms, then tries the write again even if poll reported
            // nothing. An interrupted poll just goes round again.
            if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100))) < 0 && errno != EINTR) return;
        }
    }

    std::size_t queuedTotal() const { return streams[0].queued + streams[1].queued; }
};

OutputQueue::OutputQueue(int outFd, int errFd, std::size_t limit)
    : state_(std::make_shared<State>(outFd, errFd, limit)) {}

OutputQueue::~OutputQueue() = default;

void OutputQueue::write(Stream stream, std::string_view text) {
    write(stream, text, stream == Stream::err ? Priority::error : Priority::info);
}

void OutputQueue::write(Stream stream, std::string_view text, Priority priority) {
    if (text.empty()) return;
    state_->add(static_cast<int>(stream), text, priority);
    if (state_->executor)
        state_->schedule();
    else
        state_->flushBlocking(std::chrono::seconds(1), true);
}

// Switches to writing from the loop; text left over from the blocking phase is scheduled at once.
void OutputQueue::attach(asio::any_io_executor executor) {
    state_->executor = std::move(executor);
    // Both streams are looked at now, not at their first line: a stream
    // that gets a descriptor of its own then has it from the start, so the
    // descriptors the service holds do not change as it runs.
    for (auto& d : state_->streams)
        if (d.kind == StreamKind::unknown) classify(d);
    if (!state_->queue.empty()) state_->schedule();
}

// The waiters go first, as they are bound to the executor being given up. A pump already posted
// may not run any more, so its flag is cleared, or a later attach() could not schedule. The last
// flush is not hurried: it waits even for a stream that used up its patience before.
void OutputQueue::detach() {
    for (auto& d : state_->streams) state_->dropWaiter(d);
    state_->executor.reset();
    state_->flushPosted = false;
    state_->flushBlocking(std::chrono::seconds(1), false);
}

void OutputQueue::flush(std::chrono::milliseconds patience) { state_->flushBlocking(patience, false); }

void OutputQueue::redirected() {
    flush();
    for (auto& d : state_->streams) {
        state_->dropWaiter(d);
        if (d.writeFd >= 0 && d.writeFd != d.fd) ::close(d.writeFd);
        d.writeFd = -1;
        d.kind = StreamKind::unknown;
        d.journal.reset();
        d.outOfPatience = false;
        if (state_->executor) classify(d);
    }
}

std::size_t OutputQueue::queuedBytes() const { return state_->queuedTotal(); }

OutputQueue& processOutput() {
    // Never destroyed: output may still be written while statics go away.
    static OutputQueue* queue = new OutputQueue(STDOUT_FILENO, STDERR_FILENO);
    return *queue;
}

namespace {
std::terminate_handler previousTerminate = nullptr;

// Gives queued lines a last chance to get out before the process dies, then hands on to the
// handler found earlier; abort() covers one that returns.
[[noreturn]] void flushThenTerminate() {
    processOutput().flush();
    if (previousTerminate) previousTerminate();
    std::abort();
}
}  // namespace

// Has to be destroyed before the executor's context, since detach() still destroys Asio objects
// that belong to it.
OutputPump::OutputPump(asio::any_io_executor executor) {
    processOutput().attach(std::move(executor));
    // Installed once: a second set_terminate would return flushThenTerminate itself, which would
    // then call itself without end.
    if (!previousTerminate) previousTerminate = std::set_terminate(flushThenTerminate);
}

OutputPump::~OutputPump() { processOutput().detach(); }

void flushOutput() { processOutput().flush(); }

void writeStdout(std::string_view text) { processOutput().write(Stream::out, text); }
void writeStderr(std::string_view text) { processOutput().write(Stream::err, text); }
void writeStdout(std::string_view text, Priority priority) { processOutput().write(Stream::out, text, priority); }
void writeStderr(std::string_view text, Priority priority) { processOutput().write(Stream::err, text, priority); }

}  // namespace userserver::core
