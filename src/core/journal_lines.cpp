#include "core/journal_lines.hpp"

namespace userserver::core {

namespace {

constexpr std::size_t levelSize = 3;

bool continuesUtf8(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string JournalLines::mark(std::string_view text, Priority priority) {
    const char level[levelSize] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>'};
    std::string out;
    out.reserve(text.size() + 4 * levelSize);
    while (!text.empty()) {
        if (column_ == 0) {
            out.append(level, levelSize);
            column_ = levelSize;
        }
        const std::size_t room = lineMax_ - 1 - column_;
        const auto nl = text.find('\n');
        if ((nl == std::string_view::npos ? text.size() : nl) <= room) {
            const std::size_t length = nl == std::string_view::npos ? text.size() : nl + 1;
            out.append(text.substr(0, length));
            column_ = nl == std::string_view::npos ? column_ + length : 0;
            text.remove_prefix(length);
            continue;
        }
        // Cut between characters: journalctl shows a piece that is not
        // valid UTF-8 as a blob, not as text.
        std::size_t length = room;
        for (int back = 0; back < 3 && length > 0 && continuesUtf8(text[length]); ++back) --length;
        out.append(text.substr(0, length)).append(1, '\n').append(level, levelSize).append(continuation);
        column_ = levelSize + continuation.size();
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace userserver::core
