#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/output.hpp"
#include "logging/logger.hpp"

using namespace userserver::logging;
using namespace std::chrono;

namespace {
LogRecord record(Level level, std::string message, long long micros) {
    return LogRecord{level,
                     std::move(message),
                     std::string(serviceLoggerName),
                     system_clock::time_point(microseconds(micros)),
                     std::nullopt,
                     std::nullopt};
}
}  // namespace

TEST(RecordPrinter, Lines) {
    setenv("TZ", "UTC", 1);
    tzset();
    const long long t = 1741944413LL * 1'000'000 + 589'000;  // 2025-03-14T09:26:53.589
    EXPECT_EQ(formatRecord(record(INFO, "Got listen port: 9980", t)),
              "2025-03-14T09:26:53.589 INFO Quorvane IT: Quorvane Beaconhall/User-server: Got listen port: 9980\n");
    // A line break in a message cannot start a line of its own.
    EXPECT_EQ(formatRecord(record(INFO, "two\nlines", t + 1)),
              "2025-03-14T09:26:53.589001 INFO Quorvane IT: Quorvane Beaconhall/User-server: two\\nlines\n");
    auto severe = record(SEVERE, "my /notify failed x", t);
    severe.error = "the error";
    severe.stackTrace = "#0 a\n#1 b";
    EXPECT_EQ(formatRecord(severe),
              "2025-03-14T09:26:53.589 SEVERE Quorvane IT: Quorvane Beaconhall/User-server: my /notify failed x\n"
              "  error: the error\n"
              "  stack: #0 a\n#1 b\n");
    // Outside text in the message and the error stays on its line; the
    // stack trace keeps its own lines.
    severe.message = "my /notify failed x\r\n2026-12-15T13:00:00.000 SEVERE forged";
    severe.error = "e\u2028f\x1b[31m";
    EXPECT_EQ(formatRecord(severe),
              "2025-03-14T09:26:53.589 SEVERE Quorvane IT: Quorvane Beaconhall/User-server: "
              "my /notify failed x\\r\\n2026-12-15T13:00:00.000 SEVERE forged\n"
              "  error: e\\u2028f\\u001b[31m\n"
              "  stack: #0 a\n#1 b\n");
}

TEST(Loggers, RegistryHierarchyAndRootStream) {
    Logger& a = Logger::get("a.b.c");
    EXPECT_EQ(&a, &Logger::get("a.b.c"));
    EXPECT_EQ(a.fullName(), "a.b.c");
    ASSERT_NE(a.parent(), nullptr);
    EXPECT_EQ(a.parent()->fullName(), "a.b");
    EXPECT_EQ(log().fullName(), serviceLoggerName);
    EXPECT_EQ(log().parent(), &Logger::root());
    EXPECT_THROW(Logger::get(".x"), std::invalid_argument);
    EXPECT_THROW(Logger::get("x."), std::invalid_argument);

    // Listeners stay for the life of the process: what this one fills must
    // outlive the test, or the next record from another test writes into
    // a dead vector.
    static std::vector<std::string> seen;
    seen.clear();
    Logger::onRootRecord(
        [&](const LogRecord& r) { seen.push_back(std::string(r.level.name) + " " + r.loggerName + " " + r.message); });
    Logger::setRootLevel(SEVERE);
    a.info("dropped");
    a.severe("kept");
    Logger::setRootLevel(INFO);
    log().info("also kept");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "SEVERE a.b.c kept");
    EXPECT_EQ(seen[1], std::string("INFO ") + std::string(serviceLoggerName) + " also kept");
}

// Printed into the journal, a SEVERE record is a failure line by line, its
// error and every line of its stack trace included, so that a journal
// filtered by priority shows it whole; an INFO record is informational.
TEST(RecordPrinter, JournalPriorityPerLine) {
    setenv("TZ", "UTC", 1);
    tzset();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    struct stat st{};
    ASSERT_EQ(::fstat(fds[1], &st), 0);
    setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
    {
        userserver::core::OutputQueue journal(fds[1], fds[1]);
        const long long t = 1741944413LL * 1'000'000 + 589'000;
        printRecord(journal, record(INFO, "Got listen port: 9980", t));
        auto severe = record(SEVERE, "my /notify failed x", t);
        severe.error = "the error";
        severe.stackTrace = "#0 a\n#1 b";
        printRecord(journal, severe);
    }
    unsetenv("JOURNAL_STREAM");
    ::close(fds[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // A socket pair has no native socket beside it: the stream's lines fit
    // journald's smallest LineMax, carried on where they are longer.
    EXPECT_EQ(got,
              "<6>2025-03-14T09:26:53.589 INFO Quorvane IT: Quorvane Beaconhall/User-server: \n"
              "<6>  (continued) Got listen port: 9980\n"
              "<3>2025-03-14T09:26:53.589 SEVERE Quorvane IT: Quorvane Beaconhall/User-server\n"
              "<3>  (continued) : my /notify failed x\n"
              "<3>  error: the error\n"
              "<3>  stack: #0 a\n"
              "<3>#1 b\n");
}
