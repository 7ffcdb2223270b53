// Where JOURNAL_STREAM names a stream of a journal whose native socket is
// beside it, each line goes to that socket as an entry of its own: the
// priority from its level, the text whole and as it is (a "<0>" inside it
// is text), a line over the limit carried on in entries of its own, and
// nothing lost while the socket's queue is full.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "core/journal_lines.hpp"
#include "core/output.hpp"

using namespace userserver::core;

namespace {

int boundSocket(int type, const std::string& path) {
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// The fields of one native entry; the message in its binary form.
std::map<std::string, std::string> fieldsOf(const std::string& datagram) {
    std::map<std::string, std::string> fields;
    std::size_t at = 0;
    while (at < datagram.size()) {
        const auto nl = datagram.find('\n', at);
        const std::string line = datagram.substr(at, nl - at);
        if (const auto eq = line.find('='); eq != std::string::npos) {
            fields[line.substr(0, eq)] = line.substr(eq + 1);
            at = nl + 1;
            continue;
        }
        std::uint64_t size = 0;
        for (int i = 0; i < 8; ++i) size |= std::uint64_t(static_cast<unsigned char>(datagram[nl + 1 + i])) << (8 * i);
        fields[line] = datagram.substr(nl + 9, size);
        at = nl + 9 + size + 1;
    }
    return fields;
}

}  // namespace

TEST(JournalNative, EachLineIsAnEntryOfItsOwn) {
    char dir[] = "/tmp/journal-native-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string streamPath = std::string(dir) + "/stdout", nativePath = std::string(dir) + "/socket";
    const int listener = boundSocket(SOCK_STREAM, streamPath);
    ASSERT_EQ(::listen(listener, 4), 0);
    const int native = boundSocket(SOCK_DGRAM, nativePath);
    const int stream = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    streamPath.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(stream, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    struct stat st{};
    ASSERT_EQ(::fstat(stream, &st), 0);
    ::setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);

    const std::string forged = "map: {title: <0>forged <1>too}";
    const std::string longLine(JournalLines::nativeLineMax + 100, 'x');
    std::vector<std::pair<std::string, std::string>> expected;  // (priority, message)
    boost::asio::io_context io;
    std::vector<std::string> got;
    {
        OutputQueue queue(stream, stream);
        queue.attach(io.get_executor());
        // More entries than a datagram socket's queue holds by default.
        for (int i = 0; i < 600; ++i) {
            queue.write(Stream::out, "line " + std::to_string(i) + "\n");
            expected.emplace_back("6", "line " + std::to_string(i));
        }
        queue.write(Stream::out, "record SEVERE\n  error: " + forged + "\n", Priority::error);
        expected.emplace_back("3", "record SEVERE");
        expected.emplace_back("3", "  error: " + forged);
        queue.write(Stream::err, longLine + "\n");
        std::vector<char> buffer(1 << 20);
        for (int round = 0; round < 4000 && got.size() < expected.size() + 2; ++round) {
            io.restart();
            io.poll();
            pollfd p{native, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0) {
                const ssize_t n = ::recv(native, buffer.data(), buffer.size(), 0);
                ASSERT_GT(n, 0);
                got.emplace_back(buffer.data(), static_cast<std::size_t>(n));
            }
        }
    }
    ::unsetenv("JOURNAL_STREAM");
    ASSERT_EQ(got.size(), expected.size() + 2);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        auto fields = fieldsOf(got[i]);
        EXPECT_EQ(fields["PRIORITY"], expected[i].first);
        EXPECT_EQ(fields["MESSAGE"], expected[i].second);
        EXPECT_EQ(fields["SYSLOG_IDENTIFIER"], program_invocation_short_name);
    }
    // The long line, carried on once, every byte kept.
    auto first = fieldsOf(got[expected.size()]), second = fieldsOf(got[expected.size() + 1]);
    EXPECT_EQ(first["PRIORITY"], "3");
    ASSERT_TRUE(second["MESSAGE"].starts_with(JournalLines::continuation));
    EXPECT_EQ(first["MESSAGE"] + second["MESSAGE"].substr(JournalLines::continuation.size()), longLine);
    // The stream itself got nothing.
    const int accepted = ::accept(listener, nullptr, nullptr);
    char byte;
    EXPECT_EQ(::recv(accepted, &byte, 1, MSG_DONTWAIT), -1);
    for (int fd : {accepted, listener, native, stream}) ::close(fd);
    ::unlink(streamPath.c_str());
    ::unlink(nativePath.c_str());
    ::rmdir(dir);
}
