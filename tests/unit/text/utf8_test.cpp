/*
 * Checks the UTF-8 codec and the ASCII hex helpers at their limits. Code points are encoded, then
 * decoded again both forwards from the start and backwards from the end, and the two directions
 * have to agree. Malformed sequences must be refused by both decoders and by isValid.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace userserver::text {
namespace {

TEST(Utf8Codec, EncodesAndDecodesEveryLengthAtItsBounds) {
    // The lowest and highest code point of each length, from one byte to four.
    const std::pair<char32_t, std::string> cases[] = {
        {0x00, std::string(1, '\0')},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& [cp, bytes] : cases) {
        std::string out;
        utf8::append(out, cp);
        EXPECT_EQ(out, bytes) << std::hex << static_cast<unsigned>(cp);
        // The neighbours x and y show that decoding stays within the character. decodeAt takes the
        // index where it starts, decodeBefore the index just past its end: for three bytes, 1 and
        // 4.
        auto at = utf8::decodeAt("x" + bytes + "y", 1);
        ASSERT_TRUE(at) << std::hex << static_cast<unsigned>(cp);
        EXPECT_EQ(at->value, cp);
        EXPECT_EQ(at->length, bytes.size());
        auto before = utf8::decodeBefore("x" + bytes + "y", 1 + bytes.size());
        ASSERT_TRUE(before) << std::hex << static_cast<unsigned>(cp);
        EXPECT_EQ(before->value, cp);
        EXPECT_EQ(before->length, bytes.size());
    }
    // A surrogate is written in the generalised form, which a strict decoder
    // then refuses.
    std::string surrogate;
    utf8::append(surrogate, 0xD800);
    EXPECT_EQ(surrogate, "\xED\xA0\x80");
    EXPECT_FALSE(utf8::decodeAt(surrogate, 0));
}

TEST(Utf8Codec, DecodesOnlyWellFormedSequences) {
    // In order: a stray continuation byte, two overlong forms, a surrogate, a value above
    // U+10FFFF, an invalid lead byte and two truncated sequences.
    const std::string refused[] = {
        "\x80", "\xC0\x80", "\xE0\x82\x85", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF8\x80\x80\x80", "\xC2", "\xE2\x82",
    };
    for (const auto& bytes : refused) {
        EXPECT_FALSE(utf8::decodeAt(bytes, 0)) << testing::PrintToString(bytes);
        EXPECT_FALSE(utf8::decodeBefore(bytes, bytes.size())) << testing::PrintToString(bytes);
        EXPECT_FALSE(utf8::isValid(bytes)) << testing::PrintToString(bytes);
    }
    EXPECT_FALSE(utf8::decodeAt("", 0));
    EXPECT_FALSE(utf8::decodeBefore("", 0));
    // The last character, not a tail of it.
    EXPECT_EQ(utf8::decodeBefore("a\xE2\x80\xA8", 4)->value, 0x2028u);
}

TEST(Ascii, HexDigitsInEitherCaseAndNothingElse) {
    // The counter is an int because a char could never reach 256 and the loop would not end.
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        int expected = c >= '0' && c <= '9'   ? c - '0'
                       : c >= 'a' && c <= 'f' ? c - 'a' + 10
                       : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
        EXPECT_EQ(hexDigitValue(ch), expected) << c;
        EXPECT_EQ(isHexDigit(ch), expected >= 0) << c;
    }
    std::string out;
    // A byte always gives two lowercase digits, so 0x0F appends "0f" with its leading zero.
    for (unsigned char b : {0x00, 0x0F, 0xA5, 0xFF}) appendHexByte(out, b);
    EXPECT_EQ(out, "000fa5ff");
}

}  // namespace
}  // namespace userserver::text
