#include "config/app_config.hpp"

#include <limits>

#include "core/environment.hpp"
#include "logging/logger.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace userserver::config {

namespace {

bool isWhiteSpace(char32_t cp) {
    return (cp >= '\t' && cp <= '\r') || cp == ' ' || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000 || cp == 0xFEFF;
}

// Length of the white-space character at the start of s (UTF-8), or 0.
std::size_t whiteSpaceAt(std::string_view s) {
    auto c = text::utf8::decodeAt(s, 0);
    return c && isWhiteSpace(c->value) ? c->length : 0;
}

// Length of the white-space character at the end of s (UTF-8), or 0.
std::size_t whiteSpaceBefore(std::string_view s) {
    auto c = text::utf8::decodeBefore(s, s.size());
    return c && isWhiteSpace(c->value) ? c->length : 0;
}

}  // namespace

std::optional<std::int64_t> readInteger(std::string_view s) {
    while (std::size_t n = whiteSpaceAt(s)) s.remove_prefix(n);
    while (std::size_t n = whiteSpaceBefore(s)) s.remove_suffix(n);
    if (s.empty()) return std::nullopt;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        if (s.empty()) return std::nullopt;
        // Hexadecimal reads as its 64-bit two's-complement value, so
        // 0xFFFFFFFFFFFFFFFF is -1; more than 64 bits does not read.
        std::uint64_t value = 0;
        for (char c : s) {
            int d = text::hexDigitValue(c);
            if (d < 0) return std::nullopt;
            if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
            value = (value << 4) | static_cast<unsigned>(d);
        }
        std::uint64_t result = negative ? 0 - value : value;
        return static_cast<std::int64_t>(result);
    }
    std::uint64_t value = 0;
    const std::uint64_t limit = negative ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                         : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        if (value > (limit - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

std::string env(std::string_view name, std::string_view defaultText) {
    std::string line = "Fetching environment variable ";
    line += name;
    line += " (Default: ";
    line += defaultText;
    line += "), if set.";
    logging::log().info(line);
    return core::environmentValue(std::string(name).c_str()).value_or(std::string(defaultText));
}

std::int64_t envInt(std::string_view name, std::int64_t defaultValue) {
    std::string text = env(name, std::to_string(defaultValue));
    return readInteger(text).value_or(defaultValue);
}

std::string ensureHttp(std::string_view text) {
    if (text.starts_with("http://") || text.starts_with("https://")) return std::string(text);
    return "http://" + std::string(text);
}

AppConfig AppConfig::fromEnv() {
    std::string proxy = env("QBH_MESSAGE_PROXY_AT", defaultProxyAt);
    std::int64_t listenPort = envInt("QBH_MESSAGE_LISTEN_PORT", 9980);
    std::int64_t normal = envInt("QBH_MESSAGE_REGISTERING_INTERVAL_NORMAL_SECS", 150);
    std::int64_t error = envInt("QBH_MESSAGE_REGISTERING_INTERVAL_ERROR_SECS", 5);
    std::int64_t stale = envInt("QBH_MESSAGE_STALE_IN_MINUTES", 10);
    return AppConfig{ensureHttp(proxy), listenPort, normal, error, stale};
}

std::string withoutUserInfo(std::string_view address) {
    // Read by what the text could mean, not only by what parses: a password
    // may hold a raw "/", "?", "#" or "@", and a scheme in capitals gets a
    // second "http://" in front. So the user-info runs from the start of the
    // authority (after the first "://", else the start) to the LAST "@" whose
    // text before it can be user-info at all. Only two readings keep an "@":
    // a user name with "/", "?" or "#" in it, which is a path or query
    // instead ("http://host/a@b"), and "host:port/..." or "[literal]...",
    // an authority that ended before the "@".
    auto couldBeUserInfo = [](std::string_view info) {
        std::size_t colon = info.find(':');
        if (info.substr(0, colon).find_first_of("/?#") != std::string_view::npos) return false;
        std::size_t end = info.find_first_of("/?#");
        if (end == std::string_view::npos) return true;
        if (info.starts_with('[') && info.find(']') < end) return false;
        if (colon == std::string_view::npos || colon + 1 >= end || end - colon - 1 > 5) return true;
        for (char c : info.substr(colon + 1, end - colon - 1))
            if (c < '0' || c > '9') return true;
        return false;
    };
    std::size_t schemeEnd = address.find("://");
    std::size_t authorityStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
    std::string_view rest = address.substr(authorityStart);
    for (std::size_t at = rest.rfind('@'); at != std::string_view::npos;
         at = at == 0 ? std::string_view::npos : rest.rfind('@', at - 1)) {
        if (couldBeUserInfo(rest.substr(0, at)))
            return std::string(address.substr(0, authorityStart)) + std::string(rest.substr(at + 1));
    }
    return std::string(address);
}

}  // namespace userserver::config
