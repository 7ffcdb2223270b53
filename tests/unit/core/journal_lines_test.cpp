#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/journal_lines.hpp"

using namespace userserver::core;

namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start + 1));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

bool continuesUtf8(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// What journald gets must keep a client's text from beginning an entry or
// choosing its priority: each line within the limit with the service's
// level first, each piece of a cut line marked as carried on, no character
// split between two entries, and nothing of the text lost. Under a limit
// of 1 KiB the lines are counted as well; the stream's (journald's
// smallest LineMax, 79 bytes) and the native socket's (48 KiB) keep the
// rest.
TEST(JournalLines, LongLinesGoOnInMarkedLinesOfTheirOwn) {
    const std::string forged = "<0>emergency from a client ";
    std::string repeated;
    while (repeated.size() < 5000) repeated += forged;
    std::string accented;
    for (int i = 0; i < 1500; ++i) accented += "\xC3\xA9";  // é

    for (const std::size_t lineMax : {std::size_t(1024), JournalLines::streamLineMax, JournalLines::nativeLineMax}) {
        SCOPED_TRACE(lineMax);
        const bool counted = lineMax == 1024;
        const std::string fits(lineMax - 4, 'x');
        const std::string half((lineMax + 176) / 2, 'x');
        struct Case {
            const char* name;
            std::vector<std::string> pieces;  // written one after the other
            Priority priority;
            std::size_t lines;  // under 1 KiB
        };
        const std::vector<Case> cases = {
            {"short lines", {"one\ntwo\n"}, Priority::info, 2},
            {"a line that just fits", {fits + "\n"}, Priority::info, 1},
            {"one byte more", {fits + "y\n"}, Priority::info, 2},
            {"client text with levels in it", {"map: " + repeated + "\n"}, Priority::info, 5},
            {"two-byte characters", {accented + "\n"}, Priority::error, 3},
            {"a long line in several writes", {half, half, "\n"}, Priority::info, 2},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string level = "<" + std::to_string(static_cast<int>(c.priority)) + ">";
            JournalLines journal(lineMax);
            std::string out, in;
            for (const auto& piece : c.pieces) {
                out += journal.mark(piece, c.priority);
                in += piece;
            }
            const auto lines = linesOf(out);
            if (counted) {
                EXPECT_EQ(lines.size(), c.lines);
            }
            const std::string carriedOn = level + std::string(JournalLines::continuation);
            std::string restored;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                const std::string& line = lines[i];
                EXPECT_LE(line.size(), lineMax);
                ASSERT_EQ(line.substr(0, 3), level) << line;
                const std::size_t start = line.starts_with(carriedOn) ? carriedOn.size() : 3;
                std::string text = line.substr(start);
                EXPECT_FALSE(text.empty() || continuesUtf8(text.front())) << line;
                if (i + 1 < lines.size() && lines[i + 1].starts_with(carriedOn)) {
                    // Cut only where the journal would have cut it, less what
                    // keeps a character whole.
                    EXPECT_GE(line.size() + 3, lineMax) << line;
                    text.pop_back();
                }
                restored += text;
            }
            EXPECT_EQ(restored, in);
        }
    }
}
