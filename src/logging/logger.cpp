/*
 * Keeps named loggers in one process-wide registry and passes their records to listeners. A lookup
 * builds the chain of parents on demand, but Logger::log does not walk that chain: it tests the
 * level held in the registry, builds one record and calls the listeners before it returns. With no
 * listener registered, a record goes nowhere. logRecordPrinter has the shape of a listener and
 * sends the formatted text to the process's output queue.
 */
#include "logging/logger.hpp"

#include <map>
#include <memory>
#include <stdexcept>

#include "core/output.hpp"
#include "text/escape_controls.hpp"
#include "text/time_text.hpp"

namespace userserver::logging {

namespace {

struct Registry {
    Logger root{"", nullptr};
    // Entries are added and never erased, and each Logger sits behind its own pointer, so
    // references returned by get() stay valid while the map grows. std::less<> lets find() take a
    // string_view without building a string.
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> byName;
    Level rootLevel = INFO;
    std::vector<RecordListener> listeners;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

Logger& Logger::root() { return registry().root; }

Logger& Logger::get(std::string_view name) {
    if (name.empty()) return root();
    if (name.front() == '.' || name.back() == '.')
        throw std::invalid_argument("name shouldn't start or end with a '.'");
    auto& reg = registry();
    if (auto it = reg.byName.find(name); it != reg.byName.end()) return *it->second;
    Logger* parent = &reg.root;
    std::string fullName(name);
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
        // "a.b" first gets "a", then takes the name "a" + "." + "b"; a name without a dot hangs
        // directly under the root. "a..b" is refused, because its parent lookup is for "a.", which
        // ends in a dot.
        parent = &get(name.substr(0, dot));
        fullName = parent->fullName() + "." + std::string(name.substr(dot + 1));
    }
    auto logger = std::make_unique<Logger>(std::move(fullName), parent);
    Logger& ref = *logger;
    reg.byName.emplace(std::string(name), std::move(logger));
    return ref;
}

void Logger::setRootLevel(Level level) { registry().rootLevel = level; }
void Logger::onRootRecord(RecordListener listener) { registry().listeners.push_back(std::move(listener)); }

void Logger::info(std::string_view message) { log(INFO, message); }

void Logger::severe(std::string_view message, std::optional<std::string> error, std::optional<std::string> stackTrace) {
    log(SEVERE, message, std::move(error), std::move(stackTrace));
}

void Logger::log(Level level, std::string_view message, std::optional<std::string> error,
                 std::optional<std::string> stackTrace) {
    auto& reg = registry();
    // INFO (800) passes a root level of INFO, since equal values pass, and is dropped when the
    // level is SEVERE (1000).
    if (level.value < reg.rootLevel.value) return;
    LogRecord record{level,
                     std::string(message),
                     fullName_,
                     std::chrono::system_clock::now(),
                     std::move(error),
                     std::move(stackTrace)};
    // Walks the live vector: a listener must not call onRootRecord from here, as push_back may
    // move the elements.
    for (auto& listener : reg.listeners) listener(record);
}

Logger& log() {
    static Logger& logger = Logger::get(serviceLoggerName);
    return logger;
}

std::string formatRecord(const LogRecord& record) {
    std::string out;
    out.reserve(64 + record.loggerName.size() + record.message.size());
    text::appendIsoLocalTime(out, record.time);
    out += ' ';
    out += record.level.name;
    out += ' ';
    out += record.loggerName;
    out += ": ";
    // Messages and errors carry text that peers chose (request members, bus
    // and proxy replies); escaped here, none of it can start a line that
    // looks like a record of its own. The stack trace is the service's own
    // and keeps its lines.
    text::appendEscapedControls(out, record.message);
    out += '\n';
    if (record.error) {
        out += "  error: ";
        text::appendEscapedControls(out, *record.error);
        out += '\n';
    }
    if (record.stackTrace) {
        out += "  stack: ";
        out += *record.stackTrace;
        out += '\n';
    }
    return out;
}

void printRecord(core::OutputQueue& output, const LogRecord& record) {
    output.write(core::Stream::out, formatRecord(record),
                 record.level.value >= SEVERE.value ? core::Priority::error : core::Priority::info);
}

void logRecordPrinter(const LogRecord& record) { printRecord(core::processOutput(), record); }

}  // namespace userserver::logging
