#pragma once
// The one base type of every failure the service raises on purpose: a kind
// (the C++ type) and a printable text form, plus the stack trace of the place
// where it was raised, so a log record can tell a reader where to look.

#include <exception>
#include <string>
#include <string_view>

#include <boost/stacktrace/stacktrace.hpp>

namespace userserver::core {

class Failure : public std::exception {
public:
    explicit Failure(std::string text);

    // The text form that log lines and reply details show.
    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

    // The stack trace captured when the failure was made, one frame a line.
    std::string stackTrace() const;

private:
    std::string text_;
    boost::stacktrace::stacktrace trace_;
};

// Text that cannot be decoded or parsed. Carries its message alone.
class FormatError : public Failure {
public:
    using Failure::Failure;
};

// The text form of any exception: a Failure's text, else what().
std::string textOf(const std::exception& e);

// The stack trace of any exception: a Failure's own, else the trace of the
// place that asks (the best we have for a foreign exception).
std::string stackTraceOf(const std::exception& e);

// The trace of the caller, formatted like Failure::stackTrace.
std::string currentStackTrace();

}  // namespace userserver::core
