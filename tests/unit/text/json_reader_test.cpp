#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/failure.hpp"
#include "text/json_reader.hpp"

namespace userserver::text {
namespace {

std::string messageOf(std::string_view input) {
    try {
        parseJson(input);
    } catch (const core::FormatError& e) {
        return e.text();
    }
    return "(accepted)";
}

struct BadCase {
    std::string input;
    std::string message;
};

TEST(JsonReader, RefusesWithTheMessageOfTheFault) {
    const BadCase cases[] = {
        // The text ends before the value is complete.
        {"", "Unexpected end of input"},
        {" \t\r\n", "Unexpected end of input"},
        {"{", "Unexpected end of input"},
        {"{\"a\"", "Unexpected end of input"},
        {"{\"a\":", "Unexpected end of input"},
        {"{\"a\":1", "Unexpected end of input"},
        {"{\"a\":1,", "Unexpected end of input"},
        {"[", "Unexpected end of input"},
        {"[1", "Unexpected end of input"},
        {"[1,", "Unexpected end of input"},
        {"tr", "Unexpected end of input"},
        {"fals", "Unexpected end of input"},
        {"n", "Unexpected end of input"},
        {"[nul", "Unexpected end of input"},
        // A character that cannot stand where it stands.
        {"x", "Unexpected character"},
        {"{'a':1}", "Unexpected character"},
        {"{\"a\":1,}", "Unexpected character"},
        {"[1,]", "Unexpected character"},
        {"[,1]", "Unexpected character"},
        {"[1 2]", "Unexpected character"},
        {"{\"a\" 1}", "Unexpected character"},
        {"{\"a\"::1}", "Unexpected character"},
        {"{\"a\":1 \"b\":2}", "Unexpected character"},
        {"{\"a\":1,,\"b\":2}", "Unexpected character"},
        {"{a:1}", "Unexpected character"},
        {"{\"a\":1]", "Unexpected character"},
        {"{} {}", "Unexpected character"},
        {"1 2", "Unexpected character"},
        {"truex", "Unexpected character"},
        {"trUe", "Unexpected character"},
        {"nulL", "Unexpected character"},
        {"01", "Unexpected character"},
        {"-01", "Unexpected character"},
        {"1.x", "Unexpected character"},
        {"1.e5", "Unexpected character"},
        {"1.5.3", "Unexpected character"},
        {".5", "Unexpected character"},
        {"+1", "Unexpected character"},
        {"NaN", "Unexpected character"},
        {"\xEF\xBB\xBF{}", "Unexpected character"},
        {"\"a\\n\x01\"", "Unexpected character"},
        {"\"\\u0041\n\"", "Unexpected character"},
        // The text ends inside a string.
        {"\"", "Unterminated string"},
        {"\"abc", "Unterminated string"},
        {"{\"ab", "Unterminated string"},
        {"\"a\\", "Unterminated string"},
        {"\"a\\n", "Unterminated string"},
        {"\"\\u12", "Unterminated string"},
        // The text ends right after "-", ".", the exponent mark or its sign.
        {"-", "Unterminated number literal"},
        {"1.", "Unterminated number literal"},
        {"1e", "Unterminated number literal"},
        {"1E+", "Unterminated number literal"},
        {"1.5e-", "Unterminated number literal"},
        // A "-" or exponent without its digit.
        {"-a", "Missing expected digit"},
        {"- 1", "Missing expected digit"},
        {"-.5", "Missing expected digit"},
        {"[-]", "Missing expected digit"},
        {"1ex", "Missing expected digit"},
        {"1e+x", "Missing expected digit"},
        {"1E-]", "Missing expected digit"},
        // Raw control characters before any escape, or right after "\".
        {"\"a\x01\"", "Control character in string"},
        {"\"\t\"", "Control character in string"},
        {"\"a\nb\"", "Control character in string"},
        {"{\"na\x1Fme\":1}", "Control character in string"},
        {"\"a\\\n\"", "Control character in string"},
        {"\"\\n\\\t\"", "Control character in string"},
        // \u without four hexadecimal digits.
        {"\"\\u12G4\"", "Invalid unicode escape"},
        {"\"\\u\"", "Invalid unicode escape"},
        {"\"\\u-123\"", "Invalid unicode escape"},
        // Any other escape.
        {"\"\\x\"", "Unrecognized string escape"},
        {"\"\\U0041\"", "Unrecognized string escape"},
        {"\"\\'\"", "Unrecognized string escape"},
        {"\"\\\xC3\xA9\"", "Unrecognized string escape"},
    };
    for (const auto& c : cases) EXPECT_EQ(messageOf(c.input), c.message) << "input: " << c.input;
}

TEST(JsonReader, ReadsEveryKindOfValue) {
    Json value = parseJson(R"( {"s":"x","i":-12,"r":2.5,"t":true,"f":false,"n":null,"a":[1,[],{}],"o":{"k":"v"}} )");
    const JsonObject expected{
        {"s", Json("x")},
        {"i", Json(std::int64_t{-12})},
        {"r", Json(2.5)},
        {"t", Json(true)},
        {"f", Json(false)},
        {"n", Json(nullptr)},
        {"a", Json(JsonArray{Json(1), Json(JsonArray{}), Json(JsonObject{})})},
        {"o", Json(JsonObject{{"k", Json("v")}})},
    };
    EXPECT_EQ(value, Json(expected));
}

TEST(JsonReader, KeepsMemberOrderAndLetsTheLaterDuplicateWinInTheFirstPlace) {
    Json value = parseJson(R"({"z":1,"a":2,"m":3,"a":4})");
    const JsonObject expected{{"z", Json(1)}, {"a", Json(4)}, {"m", Json(3)}};
    EXPECT_EQ(value, Json(expected));
}

TEST(JsonReader, DuplicatesInLargeObjectsKeepTheirPlaceToo) {
    std::string text = "{";
    for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += R"("k3":"late","k30":"later","new":true})";
    const Json value = parseJson(text);
    const JsonObject& object = value.asObject();
    ASSERT_EQ(object.size(), 41u);
    EXPECT_EQ(object[3], (std::pair<std::string, Json>("k3", Json("late"))));
    EXPECT_EQ(object[30], (std::pair<std::string, Json>("k30", Json("later"))));
    EXPECT_EQ(object[40].first, "new");
}

TEST(JsonReader, TellsIntegersFromReals) {
    struct NumberCase {
        std::string input;
        Json expected;
    };
    const NumberCase cases[] = {
        {"0", Json(0)},
        {"-0", Json(0)},
        {"5000", Json(5000)},
        {"-1", Json(-1)},
        {"9223372036854775807", Json(std::numeric_limits<std::int64_t>::max())},
        {"-9223372036854775808", Json(std::numeric_limits<std::int64_t>::min())},
        {"9223372036854775808", Json(9223372036854775808.0)},
        {"-9223372036854775809", Json(-9223372036854775809.0)},
        {"5000.0", Json(5000.0)},
        {"5e3", Json(5000.0)},
        {"5E+3", Json(5000.0)},
        {"-2.5e-1", Json(-0.25)},
        {"1e400", Json(std::numeric_limits<double>::infinity())},
        {"-1e400", Json(-std::numeric_limits<double>::infinity())},
        {"1e-400", Json(0.0)},
    };
    for (const auto& c : cases) {
        Json value = parseJson(c.input);
        EXPECT_EQ(value, c.expected) << c.input;
        EXPECT_EQ(value.kind(), c.expected.kind()) << c.input;
    }
}

TEST(JsonReader, DecodesEscapesIntoUtf8) {
    struct StringCase {
        std::string input;
        std::string expected;
    };
    const StringCase cases[] = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\u0000")", std::string(1, '\0')},
        {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        // A surrogate pair is one character of four bytes.
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("x\ud83d\ude00y")", "x\xF0\x9F\x98\x80y"},
        // Lone surrogates are kept in the three-byte form.
        {R"("\uD800")", "\xED\xA0\x80"},
        {R"("\uDE00")", "\xED\xB8\x80"},
        {R"("\uD83Dx")", "\xED\xA0\xBDx"},
        {R"("\uD83D\n")", "\xED\xA0\xBD\n"},
        {R"("\uDE00\uD83D")", "\xED\xB8\x80\xED\xA0\xBD"},
        {R"("\uD83D\uD83D\uDE00")", "\xED\xA0\xBD\xF0\x9F\x98\x80"},
        // Characters that JSON text may carry raw.
        {"\"\x7F/\"", "\x7F/"},
    };
    for (const auto& c : cases) EXPECT_EQ(parseJson(c.input), Json(c.expected)) << c.input;
}

TEST(JsonReader, EscapesInMemberNamesAreDecodedToo) {
    Json value = parseJson(R"({"a\u0062":1})");
    EXPECT_EQ(value, Json(JsonObject{{"ab", Json(1)}}));
}

std::string nested(int depth, char open, char close) {
    return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
}

TEST(JsonReader, AcceptsNestingUpToTheLimitAndRefusesDeeper) {
    EXPECT_NO_THROW(parseJson(nested(maxJsonDepth, '[', ']')));
    EXPECT_EQ(messageOf(nested(maxJsonDepth + 1, '[', ']')), "Nesting too deep");

    std::string objects;
    for (int i = 0; i < maxJsonDepth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(maxJsonDepth, '}');
    EXPECT_NO_THROW(parseJson(objects));
    EXPECT_EQ(messageOf("{\"a\":" + objects + "}"), "Nesting too deep");
}

TEST(JsonReader, HugeNestingIsRefusedWithoutExhaustingTheStack) {
    EXPECT_EQ(messageOf(std::string(1'000'000, '[')), "Nesting too deep");
    EXPECT_EQ(messageOf(std::string(500'000, '[') + std::string(500'000, ']')), "Nesting too deep");
}

}  // namespace
}  // namespace userserver::text
