#pragma once
// The failures of the HTTP client. Callers tell them apart by type.

#include <chrono>

#include "core/failure.hpp"
#include "text/time_text.hpp"

namespace userserver::httpclient {

// A transfer that failed below HTTP: connection, name lookup, TLS, a
// malformed reply, content decoding. The text is curl's own description.
class HttpClientError : public core::Failure {
public:
    using Failure::Failure;
};

// The client's time limit passed before the reply was complete.
class TimeLimitError : public core::Failure {
public:
    explicit TimeLimitError(std::chrono::microseconds limit)
        : Failure("TimeoutException after " + text::durationText(limit) + ": Future not completed") {}
};

}  // namespace userserver::httpclient
