#pragma once
// Reading this process's environment.

#include <cstdlib>
#include <optional>
#include <string>

namespace userserver::core {

// The value of an environment variable, or nothing when it is unset. A
// variable set to the empty text is set: callers that treat it as unset say
// so themselves.
inline std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace userserver::core
