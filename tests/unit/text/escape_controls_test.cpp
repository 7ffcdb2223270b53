// Peer text on its way into one log line: every character that could start
// a line or act on a terminal shows as an escape; everything else is kept
// byte for byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/escape_controls.hpp"

using userserver::text::escapeControls;

TEST(EscapeControls, HostileAndHarmlessTexts) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"plain ascii: {a: 1} \\n stays", "plain ascii: {a: 1} \\n stays"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"t\n2026-12-15T13:00:00.000000 SEVERE x: forged", "t\\n2026-12-15T13:00:00.000000 SEVERE x: forged"},
        {"a\rb\r\nc\td\be\ff", "a\\rb\\r\\nc\\td\\be\\ff"},
        {std::string("nul\0end", 7), "nul\\u0000end"},
        {"\x1b[2J\x1b[31mred\x7f", "\\u001b[2J\\u001b[31mred\\u007f"},
        {"nel\xc2\x85 csi\xc2\x9b nbsp\xc2\xa0", "nel\\u0085 csi\\u009b nbsp\xc2\xa0"},
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
        {"lone \xed\xa0\xbd high, \xed\xb2\xa9 low", "lone \\ud83d high, \\udca9 low"},
        {"bad \xff\xc3 \xc0\xaf \xe2\x82", "bad \\xff\\xc3 \\xc0\\xaf \\xe2\\x82"},
        {"\xf4\x90\x80\x80 beyond", "\\xf4\\x90\\x80\\x80 beyond"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.out) << c.in;
}
