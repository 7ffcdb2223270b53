#include "registration/outbound_proxy.hpp"

#include <cstdlib>

#include "text/ascii.hpp"

namespace userserver::registration {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
    return suffix.size() <= text.size() &&
           text::equalsIgnoringAsciiCase(text.substr(text.size() - suffix.size()), suffix);
}

// The lower-case variable when it is set, else the upper-case one.
std::optional<std::string> eitherCase(const EnvLookup& env, const char* lowerName, const char* upperName) {
    if (auto value = env(lowerName)) return value;
    return env(upperName);
}

bool bypassed(std::string_view host, std::string_view noProxy) {
    while (!noProxy.empty()) {
        std::size_t comma = noProxy.find(',');
        std::string_view entry = trimmed(noProxy.substr(0, comma));
        noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
            std::string_view inside = entry.substr(1, entry.size() - 2);
            if (inside.size() == host.size() && endsWithIgnoringCase(host, inside)) return true;
        } else if (endsWithIgnoringCase(host, entry)) {
            return true;
        }
    }
    return false;
}

bool namesPort(std::string_view hostPort) {
    std::size_t at = hostPort.rfind('@');
    if (at != std::string_view::npos) hostPort.remove_prefix(at + 1);
    if (!hostPort.empty() && hostPort.front() == '[') {
        std::size_t close = hostPort.find(']');
        return close != std::string_view::npos && close + 1 < hostPort.size() && hostPort[close + 1] == ':';
    }
    return hostPort.find(':') != std::string_view::npos;
}

}  // namespace

std::optional<std::string> processEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string outboundProxy(std::string_view scheme, std::string_view host, const EnvLookup& env) {
    if (auto noProxy = eitherCase(env, "no_proxy", "NO_PROXY"); noProxy && bypassed(host, *noProxy)) return {};
    std::optional<std::string> setting =
        scheme == "https" ? eitherCase(env, "https_proxy", "HTTPS_PROXY") : eitherCase(env, "http_proxy", "HTTP_PROXY");
    if (!setting) return {};
    std::string_view value = trimmed(*setting);
    if (value.empty()) return {};
    if (std::size_t prefixEnd = value.find("://"); prefixEnd != std::string_view::npos)
        value.remove_prefix(prefixEnd + 3);
    if (std::size_t slash = value.find('/'); slash != std::string_view::npos) value = value.substr(0, slash);
    std::string proxy(value);
    if (!namesPort(proxy)) proxy += ":1080";
    return proxy;
}

}  // namespace userserver::registration
