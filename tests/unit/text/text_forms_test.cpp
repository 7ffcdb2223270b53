/*
 * Checks the exact text produced for times, durations and Json values. Time tests go through a
 * fixture that fixes the zone first, since local time depends on it; the duration and Json tests
 * need no such setup. The Json cases build values in memory, print them as strict JSON or as the
 * looser map form, and rely on objects keeping the order in which members were added.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "text/json.hpp"
#include "text/time_text.hpp"

using namespace userserver::text;
using namespace std::chrono;

namespace {

// Times are checked in UTC so the expected texts do not depend on the
// machine's zone.
class UtcZone : public ::testing::Test {
protected:
    void SetUp() override {
        // The last argument overwrites a TZ that is already set, and tzset makes the C library
        // take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// Takes microseconds since the epoch, fine enough to tell a whole millisecond from a fraction of
// one.
system_clock::time_point at(long long epochMicros) { return system_clock::time_point(microseconds(epochMicros)); }

}  // namespace

TEST_F(UtcZone, IsoTimeHasThreeFractionDigitsOnAMillisecondAndSixOtherwise) {
    // 2025-03-14T09:26:53.589 UTC
    const long long base = 1741944413LL * 1'000'000 + 589'000;
    // 589000 microseconds is a whole 589 ms, so three digits are enough; 7 more gives .589007,
    // which needs six. A whole second still prints .000.
    EXPECT_EQ(isoLocalTime(at(base)), "2025-03-14T09:26:53.589");
    EXPECT_EQ(isoLocalTime(at(base + 7)), "2025-03-14T09:26:53.589007");
    EXPECT_EQ(isoLocalTime(at(1741944413LL * 1'000'000)), "2025-03-14T09:26:53.000");
    EXPECT_EQ(isoLocalTimeSpaced(at(base + 120)), "2025-03-14 09:26:53.589120");
}

TEST_F(UtcZone, HttpDateIsImfFixdate) {
    EXPECT_EQ(httpDate(at(784111777LL * 1'000'000)), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// Hours are neither padded nor wrapped into days, so 36 hours prints 36:00:00. The sign goes once
// in front of the whole text: minus 61 minutes and 5 microseconds is -1:01:00.000005.
TEST(DurationText, Cases) {
    struct Case {
        microseconds d;
        const char* text;
    } cases[] = {
        {microseconds(0), "0:00:00.000000"},
        {seconds(150), "0:02:30.000000"},
        {seconds(5), "0:00:05.000000"},
        {hours(36), "36:00:00.000000"},
        {microseconds(1250), "0:00:00.001250"},
        {seconds(-3), "-0:00:03.000000"},
        {-(minutes(61) + microseconds(5)), "-1:01:00.000005"},
        {seconds(10), "0:00:10.000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.text) << c.d.count();
    // The most negative value still has a magnitude to print.
    EXPECT_EQ(durationText(microseconds::min()).front(), '-');
}

TEST(JsonText, CompactWithMembersInOrder) {
    // 4294967295 does not fit a signed 32-bit integer, so the type is spelled out.
    Json v(JsonObject{{"ok", true}, {"notification_id", std::int64_t{4294967295}}});
    EXPECT_EQ(toJsonText(v), R"({"ok":true,"notification_id":4294967295})");
    Json nested(JsonObject{{"b", JsonArray{1, nullptr, false, "x"}}, {"a", JsonObject{}}});
    EXPECT_EQ(toJsonText(nested), R"({"b":[1,null,false,"x"],"a":{}})");
    EXPECT_EQ(toJsonText(Json(JsonObject{{"d", 5000.0}, {"e", 2.5}})), R"({"d":5000.0,"e":2.5})");
}

TEST(JsonText, EscapesOnlyWhatJsonRequires) {
    struct Case {
        // A std::string rather than a char pointer, because one case starts with a zero byte and
        // passes its length of 3 explicitly.
        std::string in;
        const char* out;
    } cases[] = {
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"/ \x7f", "\"/ \x7f\""},
        {"Grüße ✓ 😀", "\"Grüße ✓ 😀\""},
        // A lone surrogate held as WTF-8 comes back as its escape.
        {"x\xED\xA0\x80y", R"("x\ud800y")"},
        {"\xED\xBF\xBF", R"("\udfff")"},
    };
    for (const auto& c : cases) EXPECT_EQ(toJsonText(Json(c.in)), c.out);
}

TEST(JsonText, WellFormedUtf8ReplacesLoneSurrogates) {
    // The literal is split because "\x80b" would be read as a single hex escape. The three
    // surrogate bytes become one U+FFFD, not three.
    EXPECT_EQ(toWellFormedUtf8("a\xED\xA0\x80"
                               "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(toWellFormedUtf8("Grüße 😀"), "Grüße 😀");
}

TEST(MapText, UnquotedNestedForm) {
    Json v(JsonObject{{"app", "Mail"}, {"title", "Hi"}, {"timeout", 3000}});
    // Strings print without quotes here, unlike in toJsonText.
    EXPECT_EQ(toMapText(v), "{app: Mail, title: Hi, timeout: 3000}");
    Json w(
        JsonObject{{"a", JsonArray{1, 2}}, {"n", nullptr}, {"t", true}, {"o", JsonObject{{"k", "v"}}}, {"f", false}});
    EXPECT_EQ(toMapText(w), "{a: [1, 2], n: null, t: true, o: {k: v}, f: false}");
    EXPECT_EQ(toMapText(Json(JsonObject{})), "{}");
}

TEST(JsonObjectMembers, LaterValueKeepsFirstPosition) {
    JsonObject o;
    setMember(o, "a", 1);
    setMember(o, "b", 2);
    // Setting an existing name replaces the value in place, so "a" stays ahead of "b".
    setMember(o, "a", 3);
    EXPECT_EQ(toJsonText(Json(o)), R"({"a":3,"b":2})");
    ASSERT_NE(findMember(o, "b"), nullptr);
    EXPECT_EQ(findMember(o, "c"), nullptr);
}
