#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>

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
