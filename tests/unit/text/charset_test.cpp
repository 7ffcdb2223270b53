#include <gtest/gtest.h>

#include <string>

#include "core/failure.hpp"
#include "text/charset.hpp"

namespace userserver::text {
namespace {

std::string utf8Message(std::string_view bytes) {
    try {
        decodeUtf8(bytes);
    } catch (const core::FormatError& e) {
        return e.text();
    }
    return "(accepted)";
}

TEST(Utf8, AcceptsEveryWellFormedSequenceUnchanged) {
    const std::string inputs[] = {
        "",
        "plain ASCII \x01\x7F",
        "\xC2\x80\xDF\xBF",                                  // two-byte bounds
        "\xE0\xA0\x80\xEC\xBF\xBF",                          // three-byte, lowest without overlong
        "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF",              // around the surrogates
        "\xF0\x90\x80\x80\xF3\xBF\xBF\xBF\xF4\x8F\xBF\xBF",  // four-byte up to U+10FFFF
        "\xEF\xBB\xBF{}",                                    // a BOM stays in the text
    };
    for (const auto& input : inputs) EXPECT_EQ(decodeUtf8(input), input);
}

TEST(Utf8, NamesWhatIsWrongWithAMalformedSequence) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\x80", "Unexpected extension byte"},
        {"\xBF", "Unexpected extension byte"},
        {"\xC3\xA9\xA9", "Unexpected extension byte"},
        {"\xC3"
         "a",
         "Missing extension byte"},
        {"\xE2\x82"
         "a",
         "Missing extension byte"},
        {"\xE0"
         "a",
         "Missing extension byte"},
        {"\xED"
         "a",
         "Missing extension byte"},
        {"\xF0\x9F\x98"
         "a",
         "Missing extension byte"},
        {"\xC3\xC3\xA9", "Missing extension byte"},
        {"\xF5\x80\x80\x80", "Invalid UTF-8 byte"},
        {"\xF8", "Invalid UTF-8 byte"},
        {"\xFF", "Invalid UTF-8 byte"},
        {"\xC0\x80", "Overlong encoding"},
        {"\xC1\xBF", "Overlong encoding"},
        {"\xE0\x80\x80", "Overlong encoding"},
        {"\xE0\x9F\xBF", "Overlong encoding"},
        {"\xF0\x80\x80\x80", "Overlong encoding"},
        {"\xF0\x8F\xBF\xBF", "Overlong encoding"},
        {"\xF4\x90\x80\x80", "Out of unicode range"},
        {"\xF4\xBF\xBF\xBF", "Out of unicode range"},
        {"\xED\xA0\x80", "Encoded surrogate"},
        {"\xED\xBF\xBF", "Encoded surrogate"},
        {"\xC3", "Unfinished UTF-8 octet sequence"},
        {"ab\xE2\x82", "Unfinished UTF-8 octet sequence"},
        {"\xF0\x9F\x98", "Unfinished UTF-8 octet sequence"},
        {"\xF4", "Unfinished UTF-8 octet sequence"},
        // The first fault decides.
        {"\x80\xC3", "Unexpected extension byte"},
    };
    for (const auto& [input, message] : cases) EXPECT_EQ(utf8Message(input), message) << testing::PrintToString(input);
}

TEST(Latin1, EveryByteBecomesTheCharacterOfTheSameNumber) {
    EXPECT_EQ(decodeLatin1(std::string("caf\xE9 \x80\xFF\x00!", 9)),
              std::string("caf\xC3\xA9 \xC2\x80\xC3\xBF\x00!", 12));
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(decodeUtf8(decodeLatin1(all)).size(), 128u + 2 * 128u);
}

TEST(Ascii, RefusesAnyByteAbove0x7F) {
    EXPECT_EQ(decodeAscii(std::string("\x00 ok \x7F", 6)), std::string("\x00 ok \x7F", 6));
    for (std::string bad : {"\x80", "ok\xFF", "\xC3\xA9"}) {
        try {
            decodeAscii(bad);
            ADD_FAILURE() << "accepted " << testing::PrintToString(bad);
        } catch (const core::FormatError& e) {
            EXPECT_EQ(e.text(), "Source contains non-ASCII bytes.");
        }
    }
}

TEST(Charset, FindsEveryNameOfTheTableAndNothingElse) {
    const std::pair<const char*, Charset> known[] = {
        {"utf-8", Charset::Utf8},
        {"csutf8", Charset::Utf8},
        {"iso_8859-1:1987", Charset::Latin1},
        {"iso-ir-100", Charset::Latin1},
        {"iso_8859-1", Charset::Latin1},
        {"iso-8859-1", Charset::Latin1},
        {"latin1", Charset::Latin1},
        {"l1", Charset::Latin1},
        {"ibm819", Charset::Latin1},
        {"cp819", Charset::Latin1},
        {"csisolatin1", Charset::Latin1},
        {"iso-ir-6", Charset::Ascii},
        {"ansi_x3.4-1968", Charset::Ascii},
        {"ansi_x3.4-1986", Charset::Ascii},
        {"iso_646.irv:1991", Charset::Ascii},
        {"iso646-us", Charset::Ascii},
        {"us-ascii", Charset::Ascii},
        {"us", Charset::Ascii},
        {"ibm367", Charset::Ascii},
        {"cp367", Charset::Ascii},
        {"csascii", Charset::Ascii},
        {"ascii", Charset::Ascii},
    };
    for (const auto& [name, charset] : known) EXPECT_EQ(charsetByName(name), charset) << name;
    for (const char* unknown : {"utf8", "utf-16", "UTF-8", "latin-1", "iso-8859-15", "", "ascii "})
        EXPECT_EQ(charsetByName(unknown), std::nullopt) << unknown;
}

TEST(Charset, DecodeDispatchesOnTheCharset) {
    EXPECT_EQ(decode(Charset::Latin1, "\xE9"), "\xC3\xA9");
    EXPECT_EQ(decode(Charset::Utf8, "\xC3\xA9"), "\xC3\xA9");
    EXPECT_THROW(decode(Charset::Utf8, "\xE9"), core::FormatError);
    EXPECT_THROW(decode(Charset::Ascii, "\xC3\xA9"), core::FormatError);
}

TEST(Charset, OfAContentTypeWithEitherDefaultAndJsonRule) {
    struct Case {
        std::optional<std::string_view> contentType;
        Charset fallback;
        JsonRule json;
        Charset expected;
    };
    const Case cases[] = {
        {std::nullopt, Charset::Utf8, JsonRule::AsOthers, Charset::Utf8},
        {std::nullopt, Charset::Latin1, JsonRule::Utf8, Charset::Latin1},
        {"text/plain", Charset::Utf8, JsonRule::AsOthers, Charset::Utf8},
        {"text/plain", Charset::Latin1, JsonRule::Utf8, Charset::Latin1},
        {"text/plain; charset=US-ASCII", Charset::Utf8, JsonRule::AsOthers, Charset::Ascii},
        {"text/plain; Charset=\"latin1\"", Charset::Utf8, JsonRule::AsOthers, Charset::Latin1},
        {"text/plain; charset=koi8-r", Charset::Utf8, JsonRule::AsOthers, Charset::Utf8},
        {"text/plain; charset=koi8-r", Charset::Latin1, JsonRule::Utf8, Charset::Latin1},
        {"application/json", Charset::Latin1, JsonRule::AsOthers, Charset::Latin1},
        {"Application/JSON", Charset::Latin1, JsonRule::Utf8, Charset::Utf8},
        {"application/json; charset=ascii", Charset::Latin1, JsonRule::Utf8, Charset::Ascii},
        // A named charset that is not known beats the JSON rule.
        {"application/json; charset=koi8-r", Charset::Latin1, JsonRule::Utf8, Charset::Latin1},
        {"application/json-seq", Charset::Latin1, JsonRule::Utf8, Charset::Latin1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(charsetOfContentType(c.contentType, c.fallback, c.json), c.expected) << c.contentType.value_or("-");
    EXPECT_THROW(charsetOfContentType("no slash", Charset::Utf8), core::FormatError);
}

}  // namespace
}  // namespace userserver::text
