#include "core/output.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <exception>
#include <optional>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/environment.hpp"

namespace userserver::core {

namespace asio = boost::asio;

namespace {

enum class Kind {
    unknown,
    direct,      // regular file, /dev/null, a terminal not to be opened again: written as it comes
    pipe,        // a private non-blocking open file description of the pipe
    pipePolled,  // a pipe that could not be opened again: poll, then PIPE_BUF
    terminal,    // a private non-blocking open file description of the terminal
    socket,      // send with MSG_DONTWAIT
    closed,
};

struct Descriptor {
    explicit Descriptor(int fd) : fd(fd) {}
    int fd;
    Kind kind = Kind::unknown;
    int writeFd = -1;
    std::size_t queued = 0;
    std::size_t droppedLines = 0;
    // The journal reads a level prefix at the start of each line.
    bool journal = false;
    bool atLineStart = true;
    // A flush before the loop runs gave up on this descriptor; until it takes
    // bytes again, such flushes do not wait for it (see flushBlocking).
    bool outOfPatience = false;
    // Wakes the loop when the descriptor takes bytes again: an epoll set of
    // its own that holds only this descriptor, so that Asio may make the set
    // non-blocking without touching a description other processes share.
    int epollFd = -1;
    bool epollArmed = false;
    std::unique_ptr<asio::posix::stream_descriptor> waiter;
    std::unique_ptr<asio::steady_timer> retry;
    bool waiting = false;
};

struct Piece {
    int stream;
    std::string bytes;
    std::size_t written = 0;
};

// How far a write got: bytes taken, or why none were.
struct Outcome {
    std::size_t taken = 0;
    bool wouldBlock = false;
    bool gone = false;
};

// O_NONBLOCK on the inherited descriptor would also change it for every
// process that shares it (the shell, for a terminal); the same file opened
// anew through /proc is a description of our own.
int openAgainNonBlocking(int fd) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

// systemd names the journal's stream socket as "<device>:<inode>" in
// decimal; a descriptor that merely inherited the variable names another file.
bool isJournal(const struct stat& st) {
    const auto named = environmentValue("JOURNAL_STREAM");
    if (!named) return false;
    const std::string_view text(*named);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    unsigned long long device = 0, inode = 0;
    const char* end = text.data() + text.size();
    auto [deviceEnd, deviceError] = std::from_chars(text.data(), text.data() + colon, device);
    auto [inodeEnd, inodeError] = std::from_chars(text.data() + colon + 1, end, inode);
    return deviceError == std::errc() && deviceEnd == text.data() + colon && inodeError == std::errc() &&
           inodeEnd == end && device == st.st_dev && inode == st.st_ino;
}

// A terminal is opened again only where that yields the same terminal: the
// master side of a pseudo-terminal opened again would be a new one.
int openTerminalAgain(int fd, const struct stat& st) {
    int ptyNumber = 0;
    if (::ioctl(fd, TIOCGPTN, &ptyNumber) == 0) return -1;
    const int again = openAgainNonBlocking(fd);
    struct stat st2 {};
    if (again >= 0 && (::fstat(again, &st2) != 0 || st2.st_rdev != st.st_rdev)) {
        ::close(again);
        return -1;
    }
    return again;
}

void classify(Descriptor& d) {
    struct stat st {};
    if (::fstat(d.fd, &st) != 0) {
        d.kind = Kind::closed;
        return;
    }
    d.journal = isJournal(st);
    if (S_ISSOCK(st.st_mode)) {
        d.kind = Kind::socket;
    } else if (S_ISFIFO(st.st_mode)) {
        int fd = openAgainNonBlocking(d.fd);
        if (fd >= 0) {
            d.kind = Kind::pipe;
            d.writeFd = fd;
        } else {
            d.kind = errno == ENXIO ? Kind::closed : Kind::pipePolled;  // ENXIO: nobody reads
        }
    } else if (S_ISCHR(st.st_mode) && ::isatty(d.fd) == 1) {
        // A terminal nobody reads, or one stopped with XOFF, takes nothing; a
        // blocking write would stop the service with it. One that cannot be
        // opened again (no /proc, no permission) is written as it comes.
        int fd = openTerminalAgain(d.fd, st);
        d.kind = fd >= 0 ? Kind::terminal : Kind::direct;
        d.writeFd = fd;
    } else {
        d.kind = Kind::direct;
    }
    if (d.writeFd < 0) d.writeFd = d.fd;
}

// What one write to a pipe carries: whole lines, PIPE_BUF bytes at most.
// POSIX makes such a write atomic, and a non-blocking pipe takes it whole or
// not at all, so another writer's text never lands inside one of our lines.
// A line longer than PIPE_BUF cannot be atomic: it goes on its own, in as
// many writes as the pipe makes of it (PIPE_BUF bytes each where the pipe is
// written blocking, as that is all a free slot is sure to take at once).
std::string_view pipeChunk(std::string_view rest, bool blocking) {
    if (rest.size() <= PIPE_BUF) return rest;
    const std::string_view head = rest.substr(0, PIPE_BUF);
    if (const auto nl = head.rfind('\n'); nl != std::string_view::npos) return rest.substr(0, nl + 1);
    if (blocking) return head;
    const auto nl = rest.find('\n', PIPE_BUF);
    return nl == std::string_view::npos ? rest : rest.substr(0, nl + 1);
}

// `text` with the level prefix at the start of each line; `atLineStart` says
// whether the stream's last byte ended a line, and is updated.
std::string withLevel(std::string_view text, Priority priority, bool& atLineStart) {
    const char prefix[3] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>'};
    std::string out;
    out.reserve(text.size() + 3 * 4);
    while (!text.empty()) {
        if (atLineStart) out.append(prefix, sizeof prefix);
        const auto nl = text.find('\n');
        const std::size_t length = nl == std::string_view::npos ? text.size() : nl + 1;
        out.append(text.substr(0, length));
        atLineStart = nl != std::string_view::npos;
        text.remove_prefix(length);
    }
    return out;
}

Outcome writeSome(Descriptor& d, std::string_view data) {
    Outcome out;
    if (d.kind == Kind::closed) {
        out.gone = true;
        return out;
    }
    if (d.kind == Kind::pipePolled) {
        pollfd p{d.fd, POLLOUT, 0};
        int r;
        do r = ::poll(&p, 1, 0);
        while (r < 0 && errno == EINTR);
        if (r == 0) {
            out.wouldBlock = true;
            return out;
        }
    }
    if (d.kind == Kind::pipe || d.kind == Kind::pipePolled) data = pipeChunk(data, d.kind == Kind::pipePolled);
    for (;;) {
        ssize_t n = d.kind == Kind::socket ? ::send(d.fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                           : ::write(d.writeFd, data.data(), data.size());
        if (n >= 0) {
            out.taken = static_cast<std::size_t>(n);
            return out;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            out.wouldBlock = true;
        else
            out.gone = true;  // EPIPE and the like: nowhere left to write, nor to report it
        return out;
    }
}

std::size_t linesIn(std::string_view text) {
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
}

std::string droppedReport(int stream, std::size_t lines) {
    return "[output] " + std::to_string(lines) + (lines == 1 ? " line" : " lines") + " dropped: standard " +
           (stream == 0 ? "output" : "error") + " was not being read\n";
}

}  // namespace

struct OutputQueue::State : std::enable_shared_from_this<OutputQueue::State> {
    Descriptor streams[2];
    std::size_t limit;
    std::deque<Piece> queue;
    std::optional<asio::any_io_executor> executor;
    bool flushPosted = false;

    State(int outFd, int errFd, std::size_t limit) : streams{Descriptor(outFd), Descriptor(errFd)}, limit(limit) {}

    ~State() {
        for (auto& d : streams) {
            dropWaiter(d);
            if (d.writeFd >= 0 && d.writeFd != d.fd) ::close(d.writeFd);
        }
    }

    void dropWaiter(Descriptor& d) {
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
        Descriptor& d = streams[stream];
        std::string report = droppedReport(stream, d.droppedLines);
        if (d.journal) {
            bool atLineStart = d.atLineStart;
            report = withLevel(report, Priority::info, atLineStart);
        }
        return report;
    }

    void add(int stream, std::string_view text, Priority priority) {
        Descriptor& d = streams[stream];
        if (d.kind == Kind::unknown) classify(d);
        if (d.kind == Kind::closed) return;
        // Only the journal's lines are looked at; everywhere else the
        // piece goes as it is.
        std::string marked;
        bool atLineStart = d.atLineStart;
        if (d.journal) {
            marked = withLevel(text, priority, atLineStart);
            text = marked;
        }
        if (d.droppedLines > 0) {
            const std::string report = reportFor(stream);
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
        d.atLineStart = atLineStart;
    }

    // Writes as much as the descriptors take without waiting; the stream
    // that stalled the queue, if any.
    std::optional<int> writeQueued() {
        while (!queue.empty()) {
            Piece& piece = queue.front();
            Descriptor& d = streams[piece.stream];
            const std::string_view rest = std::string_view(piece.bytes).substr(piece.written);
            const Outcome outcome = d.kind == Kind::closed ? Outcome{0, false, true} : writeSome(d, rest);
            if (outcome.gone) {
                d.kind = Kind::closed;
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

    void schedule() {
        if (flushPosted || !executor) return;
        for (auto& d : streams)
            if (d.waiting) return;  // the stalled stream's wake-up writes the rest
        flushPosted = true;
        asio::post(*executor, [self = weak_from_this()] {
            if (auto state = self.lock()) state->pump();
        });
    }

    void waitWritable(int stream) {
        Descriptor& d = streams[stream];
        if (!executor || d.waiting) return;
        d.waiting = true;
        if (d.epollFd < 0 && d.kind != Kind::direct) {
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
            if (::epoll_ctl(d.epollFd, d.epollArmed ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, d.writeFd, &ev) == 0) {
                d.epollArmed = true;
                d.waiter->async_wait(asio::posix::descriptor_base::wait_read,
                                     [self = weak_from_this(), stream](const boost::system::error_code& ec) {
                                         auto state = self.lock();
                                         if (ec || !state) return;
                                         Descriptor& d = state->streams[stream];
                                         epoll_event ev{};
                                         while (::epoll_wait(d.epollFd, &ev, 1, 0) < 0 && errno == EINTR) {
                                         }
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
            if (now < before) {
                before = now;
                deadline = std::chrono::steady_clock::now() + patience;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                streams[*stalled].outOfPatience = true;
                return;
            }
            pollfd p{streams[*stalled].writeFd, POLLOUT, 0};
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

void OutputQueue::attach(asio::any_io_executor executor) {
    state_->executor = std::move(executor);
    // Both streams are looked at now, not at their first line: a stream
    // that gets a descriptor of its own then has it from the start, so the
    // descriptors the service holds do not change as it runs.
    for (auto& d : state_->streams)
        if (d.kind == Kind::unknown) classify(d);
    if (!state_->queue.empty()) state_->schedule();
}

void OutputQueue::detach() {
    for (auto& d : state_->streams) state_->dropWaiter(d);
    state_->executor.reset();
    state_->flushPosted = false;
    state_->flushBlocking(std::chrono::seconds(1), false);
}

void OutputQueue::flush(std::chrono::milliseconds patience) { state_->flushBlocking(patience, false); }

std::size_t OutputQueue::queuedBytes() const { return state_->queuedTotal(); }

OutputQueue& processOutput() {
    // Never destroyed: output may still be written while statics go away.
    static OutputQueue* queue = new OutputQueue(STDOUT_FILENO, STDERR_FILENO);
    return *queue;
}

namespace {
std::terminate_handler previousTerminate = nullptr;

[[noreturn]] void flushThenTerminate() {
    processOutput().flush();
    if (previousTerminate) previousTerminate();
    std::abort();
}
}  // namespace

OutputPump::OutputPump(asio::any_io_executor executor) {
    processOutput().attach(std::move(executor));
    if (!previousTerminate) previousTerminate = std::set_terminate(flushThenTerminate);
}

OutputPump::~OutputPump() { processOutput().detach(); }

void flushOutput() { processOutput().flush(); }

void writeStdout(std::string_view text) { processOutput().write(Stream::out, text); }
void writeStderr(std::string_view text) { processOutput().write(Stream::err, text); }
void writeStdout(std::string_view text, Priority priority) { processOutput().write(Stream::out, text, priority); }
void writeStderr(std::string_view text, Priority priority) { processOutput().write(Stream::err, text, priority); }

}  // namespace userserver::core
