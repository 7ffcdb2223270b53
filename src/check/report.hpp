#pragma once
// What --check prints: one line per item, each ok or the problem with what
// to do about it, and the exit status that sums them up.

#include <string>
#include <string_view>
#include <vector>

namespace userserver::check {

enum class Verdict { ok, warning, problem };

struct Item {
    Verdict verdict;
    std::string topic;  // "session bus", "listen port", ...
    std::string text;   // what was found, and for a problem what to do
};

inline Item ok(std::string topic, std::string text) { return {Verdict::ok, std::move(topic), std::move(text)}; }
inline Item warning(std::string topic, std::string text) {
    return {Verdict::warning, std::move(topic), std::move(text)};
}
inline Item problem(std::string topic, std::string text) {
    return {Verdict::problem, std::move(topic), std::move(text)};
}

// "ok      topic: text" with the text on one line whatever it holds.
std::string itemLine(const Item& item);

// 0 when every item is ok, 1 otherwise. A warning counts: it stands for a
// setup in which the message proxy most likely cannot reach the service.
int exitStatus(const std::vector<Item>& items);

// The text in double quotes, its control characters escaped.
std::string quotedText(std::string_view text);

}  // namespace userserver::check
