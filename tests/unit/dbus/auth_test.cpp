#include <gtest/gtest.h>

#include "dbus/auth.hpp"

namespace userserver::dbus {
namespace {

using Outcome = AuthConversation::Outcome;
constexpr const char* guid = "0123456789abcdefABCDEF0123456789";

TEST(Auth, UidIsSentAsHexOfItsDecimalDigits) {
    EXPECT_EQ(hexEncodedUid(1000), "31303030");
    EXPECT_EQ(hexEncodedUid(0), "30");
    EXPECT_EQ(hexEncodedUid(4294967295u), "34323934393637323935");
}

TEST(Auth, SuccessfulConversationSendsExactlyTheseLines) {
    AuthConversation c(1000);
    EXPECT_EQ(c.opening(), std::string("\0AUTH\r\n", 7));

    auto s = c.onLine("REJECTED DBUS_COOKIE_SHA1 EXTERNAL ANONYMOUS");
    EXPECT_EQ(s.outcome, Outcome::Continue);
    EXPECT_EQ(s.send, "AUTH EXTERNAL 31303030\r\n");

    s = c.onLine(std::string("OK ") + guid);
    EXPECT_EQ(s.outcome, Outcome::Continue);
    EXPECT_EQ(s.send, "NEGOTIATE_UNIX_FD\r\n");
    EXPECT_EQ(c.guid(), guid);

    s = c.onLine("AGREE_UNIX_FD");
    EXPECT_EQ(s.outcome, Outcome::Authenticated);
    EXPECT_EQ(s.send, "BEGIN\r\n");
}

TEST(Auth, BeginFollowsARefusedUnixFdNegotiation) {
    AuthConversation c(0);
    c.onLine("REJECTED EXTERNAL");
    c.onLine(std::string("OK ") + guid);
    auto s = c.onLine("ERROR \"no fd passing here\"");
    EXPECT_EQ(s.outcome, Outcome::Authenticated);
    EXPECT_EQ(s.send, "BEGIN\r\n");
}

struct FailureCase {
    const char* name;
    std::vector<std::string> lines;  // the last one ends the conversation
    bool sendsError;
};

TEST(Auth, EveryOtherCourseFailsAndSaysErrorOnlyWhereDue) {
    const std::string ok = std::string("OK ") + guid;
    const FailureCase cases[] = {
        {"EXTERNAL not offered", {"REJECTED DBUS_COOKIE_SHA1 ANONYMOUS"}, true},
        {"nothing offered", {"REJECTED"}, true},
        {"EXTERNALX is not EXTERNAL", {"REJECTED EXTERNALX"}, true},
        {"EXTERNAL rejected", {"REJECTED EXTERNAL", "REJECTED EXTERNAL"}, false},
        {"ERROR before any OK", {"ERROR"}, false},
        {"ERROR in reply to EXTERNAL", {"REJECTED EXTERNAL", "ERROR \"no\""}, false},
        {"DATA challenge", {"REJECTED EXTERNAL", "DATA 1234"}, true},
        {"DATA at once", {"DATA"}, true},
        {"GUID too short", {"REJECTED EXTERNAL", "OK 0123456789abcdef"}, true},
        {"GUID too long", {"REJECTED EXTERNAL", ok + "0"}, true},
        {"GUID not hex", {"REJECTED EXTERNAL", "OK 0123456789abcdefABCDEF012345678g"}, true},
        {"OK without GUID", {"REJECTED EXTERNAL", "OK"}, true},
        {"OK before AUTH EXTERNAL", {ok}, true},
        {"unknown command", {"REJECTED EXTERNAL", "HELLO"}, true},
        {"lower-case command", {"rejected EXTERNAL"}, true},
        {"non-ASCII line", {"REJECTED EXTERNAL \xc3\xa9"}, true},
        {"non-ASCII after OK", {"REJECTED EXTERNAL", ok, "AGREE_UNIX_FD\x80"}, true},
        {"unknown reply to NEGOTIATE_UNIX_FD", {"REJECTED EXTERNAL", ok, "OK"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuthConversation conversation(1000);
        AuthConversation::Step step;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            step = conversation.onLine(c.lines[i]);
            if (i + 1 < c.lines.size()) {
                ASSERT_EQ(step.outcome, Outcome::Continue);
            }
        }
        EXPECT_EQ(step.outcome, Outcome::Failed);
        EXPECT_TRUE(step.failure.starts_with("D-Bus authentication failed: ")) << step.failure;
        if (c.sendsError) {
            EXPECT_TRUE(step.send.starts_with("ERROR ") && step.send.ends_with("\r\n") && step.send.size() > 8)
                << step.send;
        } else {
            EXPECT_EQ(step.send, "");
        }
        // Nothing goes on after a failure.
        EXPECT_EQ(conversation.onLine("AGREE_UNIX_FD").outcome, Outcome::Failed);
    }
}

}  // namespace
}  // namespace userserver::dbus
