#pragma once
// A small hierarchical logging facility: loggers by name in a registry, one
// level on the root, and a synchronous record stream on the root that every
// logger's records reach.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace userserver::core {
class OutputQueue;
}

namespace userserver::logging {

struct Level {
    std::string_view name;
    int value;
};

inline constexpr Level INFO{"INFO", 800};
inline constexpr Level SEVERE{"SEVERE", 1000};

struct LogRecord {
    Level level;
    std::string message;
    std::string loggerName;
    std::chrono::system_clock::time_point time;
    std::optional<std::string> error;
    std::optional<std::string> stackTrace;
};

using RecordListener = std::function<void(const LogRecord&)>;

class Logger {
public:
    // The logger of that name, made (with its parents) on first use.
    // Names that begin or end with "." are refused (std::invalid_argument).
    static Logger& get(std::string_view name);
    static Logger& root();

    const std::string& fullName() const { return fullName_; }
    Logger* parent() const { return parent_; }

    void info(std::string_view message);
    void severe(std::string_view message, std::optional<std::string> error = std::nullopt,
                std::optional<std::string> stackTrace = std::nullopt);
    void log(Level level, std::string_view message, std::optional<std::string> error = std::nullopt,
             std::optional<std::string> stackTrace = std::nullopt);

    // Root only: every logger tests its records against the root's level.
    static void setRootLevel(Level level);
    static void onRootRecord(RecordListener listener);

    Logger(std::string fullName, Logger* parent) : fullName_(std::move(fullName)), parent_(parent) {}

private:
    std::string fullName_;
    Logger* parent_;
};

// The service's one named logger.
Logger& log();
inline constexpr std::string_view serviceLoggerName = "Quorvane IT: Quorvane Beaconhall/User-server";

// A condition that is logged once when it begins, as SEVERE, and once when
// it is over, as INFO, however often it is met in between: a budget that
// fills, a peer that stops answering. The texts are made only when logged.
class Episode {
public:
    template <typename MakeText>
    void begin(MakeText makeText) {
        if (active_) return;
        active_ = true;
        log().severe(makeText());
    }
    template <typename MakeText>
    void end(MakeText makeText) {
        if (!active_) return;
        active_ = false;
        log().info(makeText());
    }

private:
    bool active_ = false;
};

// Writes one record to standard output: the record line, then "  error: "
// and "  stack: " lines when the record carries them. Control characters in
// the message and the error are written as escapes (text::escapeControls),
// so each of them stays on its one line.
void logRecordPrinter(const LogRecord& record);

// As logRecordPrinter, into `output`. The record's lines are failures
// (SEVERE and above) or informational, for a journal to tell apart.
void printRecord(core::OutputQueue& output, const LogRecord& record);

// The printed form of a record, as logRecordPrinter writes it.
std::string formatRecord(const LogRecord& record);

}  // namespace userserver::logging
