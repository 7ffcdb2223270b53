#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "core/output.hpp"

using namespace userserver::core;
using namespace std::chrono_literals;

namespace {

struct Pair {
    int reader = -1, writer = -1;
    ~Pair() {
        if (reader >= 0) ::close(reader);
        if (writer >= 0) ::close(writer);
    }
};

Pair makePair(bool socket) {
    int fds[2];
    Pair p;
    if (socket) {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    } else {
        EXPECT_EQ(::pipe(fds), 0);
    }
    p.reader = fds[0];
    p.writer = fds[1];
    return p;
}

// A pseudo-terminal: the test reads the master, the queue writes the slave.
// Raw, so that what is read is what was written.
Pair makeTerminal() {
    Pair p;
    p.reader = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(p.reader, 0);
    EXPECT_EQ(::grantpt(p.reader), 0);
    EXPECT_EQ(::unlockpt(p.reader), 0);
    p.writer = ::open(::ptsname(p.reader), O_RDWR | O_NOCTTY);
    EXPECT_GE(p.writer, 0);
    termios raw{};
    EXPECT_EQ(::tcgetattr(p.writer, &raw), 0);
    ::cfmakeraw(&raw);
    EXPECT_EQ(::tcsetattr(p.writer, TCSANOW, &raw), 0);
    return p;
}

enum class Reader { pipe, socket, terminal, stoppedTerminal };
const char* nameOf(Reader r) {
    switch (r) {
        case Reader::pipe: return "pipe";
        case Reader::socket: return "socket";
        case Reader::terminal: return "terminal";
        case Reader::stoppedTerminal: return "terminal stopped with XOFF";
    }
    return "";
}

Pair makeReader(Reader r) {
    if (r == Reader::pipe || r == Reader::socket) return makePair(r == Reader::socket);
    return makeTerminal();
}

std::string identityOf(int fd) {
    struct stat st{};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Reads what is there until the writer side is quiet for a moment, running
// the loop meanwhile; bounded by the number of rounds.
std::string drain(int fd, boost::asio::io_context& io) {
    std::string got;
    char buf[65536];
    int quiet = 0;
    for (int round = 0; round < 2000 && quiet < 20; ++round) {
        io.poll();
        io.restart();
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5) > 0) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return got;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

}  // namespace

// A reader that stops: writes never block, the overflow is counted, and once
// the reader drains, the kept lines come in order with one report at the gap.
// The descriptor the queue was given keeps its flags: its description may be
// shared with a shell.
TEST(OutputQueue, StalledReaderDropsAndReportsInOrder) {
    for (Reader kind : {Reader::pipe, Reader::socket, Reader::terminal, Reader::stoppedTerminal}) {
        SCOPED_TRACE(nameOf(kind));
        Pair out = makeReader(kind);
        if (kind == Reader::stoppedTerminal) {
            ASSERT_EQ(::tcflow(out.writer, TCOOFF), 0);
        }
        boost::asio::io_context io;
        OutputQueue queue(out.writer, out.writer, 64 * 1024);
        queue.attach(io.get_executor());
        const int total = 20000;
        for (int i = 0; i < total; ++i) {
            queue.write(Stream::out, "line " + std::to_string(i) + " " + std::string(40, 'x') + "\n");
            if (i % 100 == 0) io.poll(), io.restart();  // loop turns while nobody reads
        }
        EXPECT_EQ(::fcntl(out.writer, F_GETFL) & O_NONBLOCK, 0);
        if (kind == Reader::stoppedTerminal) {
            ASSERT_EQ(::tcflow(out.writer, TCOON), 0);
        }
        const std::string got = drain(out.reader, io);
        queue.write(Stream::out, "after\n");
        const std::string tail = drain(out.reader, io);
        queue.detach();

        // "[output] N line(s) dropped: standard output was not being read"
        const std::string prefix = "[output] ";
        const std::string suffix = " dropped: standard output was not being read";
        int expected = 0, reports = 0, dropped = 0;
        for (const auto& line : linesOf(got)) {
            if (line.starts_with(prefix) && line.ends_with(suffix)) {
                std::size_t digits = 0;
                const int count = std::stoi(line.substr(prefix.size()), &digits);
                const std::string noun =
                    line.substr(prefix.size() + digits, line.size() - suffix.size() - prefix.size() - digits);
                EXPECT_EQ(noun, count == 1 ? " line" : " lines") << line;
                ++reports;
                dropped += count;
                expected += count;
                continue;
            }
            ASSERT_EQ(line, "line " + std::to_string(expected) + " " + std::string(40, 'x'));
            ++expected;
        }
        EXPECT_EQ(expected, total);
        EXPECT_GE(reports, 1);
        EXPECT_GT(dropped, 0);
        EXPECT_EQ(tail, "after\n");
    }
}

// Pieces for both streams keep their order when they share one reader.
TEST(OutputQueue, OrderAcrossStreams) {
    Pair out = makePair(false);
    int errFd = ::dup(out.writer);
    boost::asio::io_context io;
    OutputQueue queue(out.writer, errFd, 1 << 20);
    queue.attach(io.get_executor());
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        std::string line = std::to_string(i) + (i % 3 ? " out\n" : " err\n");
        queue.write(i % 3 ? Stream::out : Stream::err, line);
        expected += line;
        if (i % 500 == 0) io.poll(), io.restart();
    }
    EXPECT_EQ(drain(out.reader, io), expected);
    queue.detach();
    ::close(errFd);
}

// A reader that went away ends writing to that stream without a signal or
// a stall; the other stream goes on.
TEST(OutputQueue, ClosedReaderEndsTheStream) {
    std::signal(SIGPIPE, SIG_IGN);
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        Pair out = makePair(socket);
        Pair err = makePair(false);
        boost::asio::io_context io;
        OutputQueue queue(out.writer, err.writer);
        queue.attach(io.get_executor());
        queue.write(Stream::out, "first\n");
        io.poll();
        io.restart();
        ::close(out.reader);
        out.reader = -1;
        for (int i = 0; i < 100000; ++i) queue.write(Stream::out, "lost line\n");
        queue.write(Stream::err, "still here\n");
        EXPECT_EQ(drain(err.reader, io), "still here\n");
        EXPECT_EQ(queue.queuedBytes(), 0u);
        queue.detach();
    }
}

// Without a loop, and when the loop ends, everything queued is written.
TEST(OutputQueue, NothingLostWithoutLoopOrAtDetach) {
    Pair out = makePair(false);
    OutputQueue queue(out.writer, out.writer);
    queue.write(Stream::out, "before the loop\n");
    boost::asio::io_context io;
    queue.attach(io.get_executor());
    queue.write(Stream::err, "queued\n");
    queue.detach();  // the loop never ran
    char buf[256];
    ssize_t n = ::read(out.reader, buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "before the loop\nqueued\n");
}

// Where a stream is the journal, each line carries its level for journald:
// failures <3>, the rest <6>, a line continued over two pieces prefixed once.
// Anywhere else, and where JOURNAL_STREAM names another file, not a byte
// changes.
TEST(OutputQueue, JournalLinesCarryTheirLevel) {
    struct Piece {
        Stream stream;
        std::string text;
        std::optional<Priority> priority;
    };
    const std::vector<Piece> pieces = {
        {Stream::out, "plain line\n", std::nullopt},
        {Stream::out, "record SEVERE\n  error: e\n  stack: #0 a\n#1 b\n", Priority::error},
        {Stream::out, "half ", std::nullopt},
        {Stream::out, "and half\n", Priority::info},
        {Stream::err, "ERROR - report\nfirst line\n#0 trace\n", std::nullopt},
    };
    const std::string outPlain = "plain line\nrecord SEVERE\n  error: e\n  stack: #0 a\n#1 b\nhalf and half\n";
    const std::string outJournal =
        "<6>plain line\n<3>record SEVERE\n<3>  error: e\n<3>  stack: #0 a\n<3>#1 b\n<6>half and half\n";
    const std::string errPlain = "ERROR - report\nfirst line\n#0 trace\n";
    const std::string errJournal = "<3>ERROR - report\n<3>first line\n<3>#0 trace\n";

    enum class Names { out, err, both, otherFile, malformed, unset };
    struct Case {
        const char* name;
        Names names;
        bool sharedDescriptor;  // standard error a copy of standard output, as systemd hands them over
        std::string out, err;
    };
    const std::vector<Case> cases = {
        {"standard output is the journal", Names::out, false, outJournal, errPlain},
        {"standard error is the journal", Names::err, false, outPlain, errJournal},
        {"both, one socket", Names::both, true, outJournal, errJournal},
        {"another file", Names::otherFile, false, outPlain, errPlain},
        {"not device:inode", Names::malformed, false, outPlain, errPlain},
        {"unset", Names::unset, false, outPlain, errPlain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair out = makePair(true);
        Pair err = makePair(false);
        Pair other = makePair(true);
        const int errFd = c.sharedDescriptor ? ::dup(out.writer) : err.writer;
        switch (c.names) {
            case Names::out:
            case Names::both: ::setenv("JOURNAL_STREAM", identityOf(out.writer).c_str(), 1); break;
            case Names::err: ::setenv("JOURNAL_STREAM", identityOf(err.writer).c_str(), 1); break;
            case Names::otherFile: ::setenv("JOURNAL_STREAM", identityOf(other.writer).c_str(), 1); break;
            case Names::malformed: ::setenv("JOURNAL_STREAM", (identityOf(out.writer) + "x").c_str(), 1); break;
            case Names::unset: ::unsetenv("JOURNAL_STREAM"); break;
        }
        boost::asio::io_context io;
        {
            OutputQueue queue(out.writer, errFd);
            for (const Piece& piece : pieces) {
                if (piece.priority)
                    queue.write(piece.stream, piece.text, *piece.priority);
                else
                    queue.write(piece.stream, piece.text);
            }
        }
        ::unsetenv("JOURNAL_STREAM");
        if (c.sharedDescriptor) {
            EXPECT_EQ(drain(out.reader, io), c.out + c.err);
            ::close(errFd);
        } else {
            EXPECT_EQ(drain(out.reader, io), c.out);
            EXPECT_EQ(drain(err.reader, io), c.err);
        }
    }
}
