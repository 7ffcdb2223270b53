#include "check/report.hpp"

#include "text/escape_controls.hpp"

namespace userserver::check {

std::string itemLine(const Item& item) {
    std::string line = item.verdict == Verdict::ok        ? "ok      "
                       : item.verdict == Verdict::warning ? "warning "
                                                          : "problem ";
    line += item.topic;
    line += ": ";
    text::appendEscapedControls(line, item.text);
    line += '\n';
    return line;
}

int exitStatus(const std::vector<Item>& items) {
    for (const auto& item : items)
        if (item.verdict != Verdict::ok) return 1;
    return 0;
}

std::string quotedText(std::string_view text) { return '"' + text::escapeControls(text) + '"'; }

}  // namespace userserver::check
