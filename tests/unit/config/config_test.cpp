#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "config/app_config.hpp"
#include "logging/logger.hpp"

using namespace userserver;
using config::readInteger;

TEST(ReadInteger, Cases) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"8080", 8080},
        {" 8080 ", 8080},
        {"\t\n8080\r\v\f", 8080},
        {"\u00a08080\u3000", 8080},
        {"\ufeff8080\u2028", 8080},
        {"\u00858080\u205f", 8080},
        {"+8080", 8080},
        {"-3", -3},
        {"0x1F90", 8080},
        {"0X1f90", 8080},
        {"-0x10", -16},
        {"010", 10},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"0xFFFFFFFFFFFFFFFF", -1},
        {"0x10000000000000000", std::nullopt},
        {"8080abc", std::nullopt},
        {"80.5", std::nullopt},
        {"8_080", std::nullopt},
        {"80 80", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"0x", std::nullopt},
        {"+-1", std::nullopt},
        {"0xg", std::nullopt},
        {"\u200b1", std::nullopt},  // zero-width space is not white space
    };
    for (const auto& c : cases) EXPECT_EQ(readInteger(c.text), c.value) << '"' << c.text << '"';
}

TEST(EnsureHttp, Cases) {
    EXPECT_EQ(config::ensureHttp("proxy.example:9990"), "http://proxy.example:9990");
    EXPECT_EQ(config::ensureHttp("http://a:1/"), "http://a:1/");
    EXPECT_EQ(config::ensureHttp("https://a:1"), "https://a:1");
    EXPECT_EQ(config::ensureHttp("HTTP://a:1"), "http://HTTP://a:1");
    EXPECT_EQ(config::ensureHttp(""), "http://");
}

TEST(WithoutUserInfo, Cases) {
    EXPECT_EQ(config::withoutUserInfo("http://user:secret@host:9990/x"), "http://host:9990/x");
    EXPECT_EQ(config::withoutUserInfo("https://user@host"), "https://host");
    EXPECT_EQ(config::withoutUserInfo("http://host:9990/a@b"), "http://host:9990/a@b");
    EXPECT_EQ(config::withoutUserInfo("http://"), "http://");
}

namespace {

std::vector<std::string> captured;

class FromEnv : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        logging::Logger::onRootRecord([](const logging::LogRecord& r) { captured.push_back(r.message); });
    }
    void SetUp() override {
        captured.clear();
        for (const char* name :
             {"QBH_MESSAGE_PROXY_AT", "QBH_MESSAGE_LISTEN_PORT", "QBH_MESSAGE_REGISTERING_INTERVAL_NORMAL_SECS",
              "QBH_MESSAGE_REGISTERING_INTERVAL_ERROR_SECS", "QBH_MESSAGE_STALE_IN_MINUTES"})
            unsetenv(name);
    }
};

}  // namespace

TEST_F(FromEnv, DefaultsAndOneLookupLineEachInOrder) {
    auto c = config::AppConfig::fromEnv();
    EXPECT_EQ(c.proxyAt, "http://127.0.0.1:9990");
    EXPECT_EQ(c.listenPort, 9980);
    EXPECT_EQ(c.registeringIntervalNormalSecs, 150);
    EXPECT_EQ(c.registeringIntervalErrorSecs, 5);
    EXPECT_EQ(c.staleInMinutes, 10);
    std::vector<std::string> expected = {
        "Fetching environment variable QBH_MESSAGE_PROXY_AT (Default: http://127.0.0.1:9990), if set.",
        "Fetching environment variable QBH_MESSAGE_LISTEN_PORT (Default: 9980), if set.",
        "Fetching environment variable QBH_MESSAGE_REGISTERING_INTERVAL_NORMAL_SECS (Default: 150), if set.",
        "Fetching environment variable QBH_MESSAGE_REGISTERING_INTERVAL_ERROR_SECS (Default: 5), if set.",
        "Fetching environment variable QBH_MESSAGE_STALE_IN_MINUTES (Default: 10), if set.",
    };
    EXPECT_EQ(captured, expected);
}

TEST_F(FromEnv, ValuesAreReadButNeverLogged) {
    setenv("QBH_MESSAGE_PROXY_AT", "", 1);
    setenv("QBH_MESSAGE_LISTEN_PORT", "0x1F90", 1);
    setenv("QBH_MESSAGE_REGISTERING_INTERVAL_NORMAL_SECS", "nope", 1);
    setenv("QBH_MESSAGE_REGISTERING_INTERVAL_ERROR_SECS", "-3", 1);
    setenv("QBH_MESSAGE_STALE_IN_MINUTES", " 7 ", 1);
    auto c = config::AppConfig::fromEnv();
    EXPECT_EQ(c.proxyAt, "http://");
    EXPECT_EQ(c.listenPort, 8080);
    EXPECT_EQ(c.registeringIntervalNormalSecs, 150);
    EXPECT_EQ(c.registeringIntervalErrorSecs, -3);
    EXPECT_EQ(c.staleInMinutes, 7);
    for (const auto& line : captured) EXPECT_EQ(line.find("0x1F90"), std::string::npos) << line;
}
