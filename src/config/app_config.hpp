#pragma once
// The service's configuration, read once from the environment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace userserver::config {

inline constexpr std::string_view defaultProxyAt = "http://127.0.0.1:9990";

struct AppConfig {
    std::string proxyAt;  // always begins with "http://" or "https://"
    std::int64_t listenPort;
    std::int64_t registeringIntervalNormalSecs;
    std::int64_t registeringIntervalErrorSecs;
    std::int64_t staleInMinutes;

    static AppConfig fromEnv();
};

// The variable's value, or the default text when it is unset; logs the
// lookup (with the default, never the value) first.
std::string env(std::string_view name, std::string_view defaultText);

// The variable read as an integer, or the default when it is unset or does
// not read.
std::int64_t envInt(std::string_view name, std::int64_t defaultValue);

// The text with "http://" put in front unless it begins with "http://" or
// "https://" (exact, case-sensitive).
std::string ensureHttp(std::string_view text);

// Reads a text as an integer: surrounding white space (the Unicode set),
// one sign, decimal or 0x hexadecimal, within 64 bits.
std::optional<std::int64_t> readInteger(std::string_view text);

// An address with its user-info part (up to and including the "@" of the
// authority) left out, for log lines and error texts. Also for addresses
// that do not parse cleanly, so that no reading of the text leaves a
// password in it.
std::string withoutUserInfo(std::string_view address);

}  // namespace userserver::config
