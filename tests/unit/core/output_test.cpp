#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "core/output.hpp"

using namespace userserver::core;
using namespace std::chrono_literals;

TEST(EscapeControls, HostileAndHarmlessTexts) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"plain ascii: {a: 1} \\n stays", "plain ascii: {a: 1} \\n stays"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"t\n2026-12-15T13:00:00.000000 SEVERE x: forged", "t\\n2026-12-15T13:00:00.000000 SEVERE x: forged"},
        {"a\rb\r\nc\td\be\ff", "a\\rb\\r\\nc\\td\\be\\ff"},
        {std::string("nul\0end", 7), "nul\\u0000end"},
        {"\x1b[2J\x1b[31mred\x7f", "\\u001b[2J\\u001b[31mred\\u007f"},
        {"nel\xc2\x85 csi\xc2\x9b nbsp\xc2\xa0", "nel\\u0085 csi\\u009b nbsp\xc2\xa0"},
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
        {"lone \xed\xa0\xbd high, \xed\xb2\xa9 low", "lone \\ud83d high, \\udca9 low"},
        {"bad \xff\xc3 \xc0\xaf \xe2\x82", "bad \\xff\\xc3 \\xc0\\xaf \\xe2\\x82"},
        {"\xf4\x90\x80\x80 beyond", "\\xf4\\x90\\x80\\x80 beyond"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.out) << c.in;
}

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
TEST(OutputQueue, StalledReaderDropsAndReportsInOrder) {
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        Pair out = makePair(socket);
        boost::asio::io_context io;
        OutputQueue queue(out.writer, out.writer, 64 * 1024);
        queue.attach(io.get_executor());
        const int total = 20000;
        for (int i = 0; i < total; ++i) {
            queue.write(Stream::out, "line " + std::to_string(i) + " " + std::string(40, 'x') + "\n");
            if (i % 100 == 0) io.poll(), io.restart();  // loop turns while nobody reads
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
