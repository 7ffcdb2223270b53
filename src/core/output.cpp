#include "core/output.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <optional>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace userserver::core {

namespace asio = boost::asio;

namespace {

enum class Kind {
    unknown,
    direct,      // regular file, terminal, /dev/null: written as it comes
    pipe,        // a private non-blocking open file description of the pipe
    pipePolled,  // a pipe that could not be opened again: poll, then PIPE_BUF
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

void classify(Descriptor& d) {
    struct stat st {};
    if (::fstat(d.fd, &st) != 0) {
        d.kind = Kind::closed;
        return;
    }
    if (S_ISSOCK(st.st_mode)) {
        d.kind = Kind::socket;
    } else if (S_ISFIFO(st.st_mode)) {
        // O_NONBLOCK on the inherited descriptor would also change it for
        // every process that shares it; a pipe opened anew through /proc is
        // a description of our own.
        const std::string path = "/proc/self/fd/" + std::to_string(d.fd);
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            d.kind = Kind::pipe;
            d.writeFd = fd;
        } else {
            d.kind = errno == ENXIO ? Kind::closed : Kind::pipePolled;  // ENXIO: nobody reads
        }
    } else {
        d.kind = Kind::direct;
    }
    if (d.writeFd < 0) d.writeFd = d.fd;
}

Outcome writeSome(Descriptor& d, std::string_view data) {
    if (d.kind == Kind::unknown) classify(d);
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
        // With a free slot in the pipe, PIPE_BUF bytes always fit at once.
        data = data.substr(0, std::min<std::size_t>(data.size(), PIPE_BUF));
    }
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

    void add(int stream, std::string_view text) {
        Descriptor& d = streams[stream];
        if (d.kind == Kind::closed) return;
        if (d.droppedLines > 0) {
            const std::string report = droppedReport(stream, d.droppedLines);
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
            piece.written += outcome.taken;
            d.queued -= outcome.taken;
            if (piece.written == piece.bytes.size()) {
                queue.pop_front();
                // The drop report must not wait for a next line that may never come.
                if (d.queued == 0 && d.droppedLines > 0) {
                    enqueue(piece.stream, droppedReport(piece.stream, d.droppedLines));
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

    void flushBlocking(std::chrono::milliseconds patience) {
        auto deadline = std::chrono::steady_clock::now() + patience;
        std::size_t before = queuedTotal();
        while (auto stalled = writeQueued()) {
            const std::size_t now = queuedTotal();
            if (now < before) {
                before = now;
                deadline = std::chrono::steady_clock::now() + patience;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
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
    if (text.empty()) return;
    state_->add(static_cast<int>(stream), text);
    if (state_->executor)
        state_->schedule();
    else
        state_->flushBlocking(std::chrono::seconds(1));
}

void OutputQueue::attach(asio::any_io_executor executor) {
    state_->executor = std::move(executor);
    if (!state_->queue.empty()) state_->schedule();
}

void OutputQueue::detach() {
    for (auto& d : state_->streams) state_->dropWaiter(d);
    state_->executor.reset();
    state_->flushPosted = false;
    state_->flushBlocking(std::chrono::seconds(1));
}

void OutputQueue::flush(std::chrono::milliseconds patience) { state_->flushBlocking(patience); }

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

}  // namespace userserver::core
