/*
 * Feeds texts to parseMediaType and checks the outcome against two tables, one of inputs that
 * parse and one of inputs that are refused. An accepted row has its type, subtype and parameter
 * list compared, while a refused row has to throw core::FormatError with exactly the listed
 * message. Between them the tables pin where whitespace may stand, so a change to the grammar can
 * show up in either.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/failure.hpp"
#include "text/media_type.hpp"

namespace userserver::text {
namespace {

// Messages are compared whole, so one changed character fails the rows that use it. The
// backslashes in this raw string are part of the expected text.
const std::string expectedToken = R"(Invalid media type: expected /[^()<>@,;:"\\/[\]?={} \t\x00-\x1F\x7F]+/.)";
const std::string expectedSlash = R"(Invalid media type: expected "/".)";
const std::string expectedEquals = R"(Invalid media type: expected "=".)";
const std::string expectedQuoted = "Invalid media type: expected quoted string.";
const std::string expectedEnd = "Invalid media type: expected no more input.";

using Parameters = std::vector<std::pair<std::string, std::string>>;

struct GoodCase {
    std::string input;
    std::string type, subtype;
    // Compared as a vector, so order counts. A repeated name overwrites the earlier value but
    // keeps its place: charset=utf-8, x=1, CharSet=latin1 gives charset=latin1 first, then x=1.
    Parameters parameters;
};

TEST(MediaType, ReadsTypeSubtypeAndParameters) {
    const GoodCase cases[] = {
        {"application/json", "application", "json", {}},
        {"text/plain; charset=ISO-8859-1", "text", "plain", {{"charset", "ISO-8859-1"}}},
        {" \t text/plain \t", "text", "plain", {}},
        {"a/b;x=1;y=2", "a", "b", {{"x", "1"}, {"y", "2"}}},
        {"a/b ;  x=1 ; y=2 ", "a", "b", {{"x", "1"}, {"y", "2"}}},
        {"\r\n a/b\r\n\t;\r\n x=1", "a", "b", {{"x", "1"}}},
        {R"(a/b; q="a \"quoted\" ; value\\")", "a", "b", {{"q", R"(a "quoted" ; value\)"}}},
        {R"(a/b; q="")", "a", "b", {{"q", ""}}},
        {"a/b; q=\"\\\x01\"", "a", "b", {{"q", "\x01"}}},
        // Characters above U+007F are token characters.
        {"t\xC3\xA9xt/pl\xC3\xA4in; n\xC3\xA4me=v\xC3\xA4l",
         "t\xC3\xA9xt",
         "pl\xC3\xA4in",
         {{"n\xC3\xA4me", "v\xC3\xA4l"}}},
        {"a/b; charset=utf-8; x=1; CharSet=latin1", "a", "b", {{"charset", "latin1"}, {"x", "1"}}},
    };
    for (const auto& c : cases) {
        MediaType m = parseMediaType(c.input);
        EXPECT_EQ(m.type, c.type) << c.input;
        EXPECT_EQ(m.subtype, c.subtype) << c.input;
        EXPECT_EQ(m.parameters, c.parameters) << c.input;
    }
}

TEST(MediaType, FindsParametersRegardlessOfCase) {
    MediaType m = parseMediaType("text/plain; CHARSET=Latin1");
    ASSERT_NE(m.parameter("charset"), nullptr);
    EXPECT_EQ(*m.parameter("charset"), "Latin1");
    EXPECT_EQ(m.parameter("boundary"), nullptr);
}

// The message names what was missing at the point where parsing stopped. No space is allowed
// around "/" or "=", so "application /json" lacks its slash and "application/ json" its token. A
// value may be a token or a quoted string, and when neither fits the message names the quoted
// string. A line break passes as whitespace when a space or tab follows it, hence "a/b\r\n" is
// refused.
TEST(MediaType, NamesWhatWasExpectedWhereTheGrammarFails) {
    const std::pair<std::string, std::string> cases[] = {
        {"", expectedToken},
        {"   ", expectedToken},
        {"/json", expectedToken},
        {"application/", expectedToken},
        {"application/ json", expectedToken},
        {"a/b; =1", expectedToken},
        {"a/b;", expectedToken},
        {"a/b; (x)=1", expectedToken},
        {"json", expectedSlash},
        {"application /json", expectedSlash},
        {"a:b", expectedSlash},
        {"a/b; charset", expectedEquals},
        {"a/b; charset =utf-8", expectedEquals},
        {"a/b; charset=", expectedQuoted},
        {"a/b; charset= utf-8", expectedQuoted},
        {"a/b; q=\"open", expectedQuoted},
        {"a/b; q=\"bad\x01\"", expectedQuoted},
        {"a/b; q=\"a\\\nb\"", expectedQuoted},
        {"a/b; q=\"\x7F\"", expectedQuoted},
        {"a/b; q=\"x\\", expectedQuoted},
        {"a/b c", expectedEnd},
        {"a/b, c/d", expectedEnd},
        {"a/b; x=1 y", expectedEnd},
        {"a/b; q=\"x\"y", expectedEnd},
        {"a/b\r\n", expectedEnd},
        {"a/b\r\nx", expectedEnd},
        {"a/b\x01", expectedEnd},
        {"a/b\x7F", expectedEnd},
    };
    for (const auto& [input, message] : cases) {
        try {
            parseMediaType(input);
            // Reached when nothing was thrown. The failure is not fatal, so the remaining rows
            // still run.
            ADD_FAILURE() << "accepted: " << input;
        } catch (const core::FormatError& e) {
            EXPECT_EQ(e.text(), message) << "input: " << input;
        }
    }
}

}  // namespace
}  // namespace userserver::text
