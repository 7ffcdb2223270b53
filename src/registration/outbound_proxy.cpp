#include "registration/outbound_proxy.hpp"

#include "config/app_config.hpp"
#include "text/ascii.hpp"

namespace userserver::registration {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the argument, so the string behind it must outlive it.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
    // The size test comes first because the subtraction would wrap around for a suffix longer than
    // the text.
    return suffix.size() <= text.size() &&
           text::equalsIgnoringAsciiCase(text.substr(text.size() - suffix.size()), suffix);
}

// The lower-case variable when it is set, else the upper-case one, with the
// name of the one that was read.
std::optional<std::string> eitherCase(const EnvLookup& env, const char* lowerName, const char* upperName,
                                      std::string& readName) {
    readName = lowerName;
    if (auto value = env(lowerName)) return value;
    readName = upperName;
    if (auto value = env(upperName)) return value;
    readName.clear();
    return std::nullopt;
}

// The entry of the bypass list that matches the host, if one does.
std::optional<std::string> bypassingEntry(std::string_view host, std::string_view noProxy) {
    while (!noProxy.empty()) {
        std::size_t comma = noProxy.find(',');
        std::string_view entry = trimmed(noProxy.substr(0, comma));
        noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
            std::string_view inside = entry.substr(1, entry.size() - 2);
            if (inside.size() == host.size() && endsWithIgnoringCase(host, inside)) return std::string(entry);
        } else if (endsWithIgnoringCase(host, entry)) {
            return std::string(entry);
        }
    }
    return std::nullopt;
}

bool namesPort(std::string_view hostPort) {
    // In a bracketed IPv6 address only a colon right after the "]" introduces a port.
    if (!hostPort.empty() && hostPort.front() == '[') {
        std::size_t close = hostPort.find(']');
        return close != std::string_view::npos && close + 1 < hostPort.size() && hostPort[close + 1] == ':';
    }
    return hostPort.find(':') != std::string_view::npos;
}

// The proxy that a variable's value names, or nothing when it is blank.
std::optional<ProxySetting> proxyOf(std::string_view setting) {
    std::string_view value = trimmed(setting);
    if (value.empty()) return {};
    ProxySetting proxy;
    std::size_t prefixEnd = value.find("://");
    std::size_t authorityStart = prefixEnd == std::string_view::npos ? 0 : prefixEnd + 3;
    proxy.tls =
        prefixEnd != std::string_view::npos && text::equalsIgnoringAsciiCase(value.substr(0, prefixEnd), "https");
    // The user-info ends where the log lines' reading ends it, so that what
    // is sent as credentials is exactly what is kept out of the logs, a
    // password with a raw "/" included.
    std::string bare = config::withoutUserInfo(value);
    if (std::size_t removed = value.size() - bare.size(); removed > 0)
        proxy.userInfo = std::string(value.substr(authorityStart, removed - 1));
    std::string_view hostPort = std::string_view(bare).substr(authorityStart);
    if (std::size_t slash = hostPort.find('/'); slash != std::string_view::npos) hostPort = hostPort.substr(0, slash);
    proxy.address = std::string(hostPort);
    if (!namesPort(proxy.address)) proxy.address += ":1080";
    return proxy;
}

}  // namespace

std::optional<ProxySetting> outboundProxySetting(std::string_view scheme, std::string_view host, const EnvLookup& env) {
    return outboundProxyDecision(scheme, host, env).proxy;
}

ProxyDecision outboundProxyDecision(std::string_view scheme, std::string_view host, const EnvLookup& env) {
    ProxyDecision decision;
    if (auto noProxy = eitherCase(env, "no_proxy", "NO_PROXY", decision.noProxyVariable)) {
        decision.noProxyValue = *noProxy;
        decision.matchedEntry = bypassingEntry(host, *noProxy);
        if (decision.matchedEntry) return decision;
    }
    std::optional<std::string> setting = scheme == "https"
                                             ? eitherCase(env, "https_proxy", "HTTPS_PROXY", decision.proxyVariable)
                                             : eitherCase(env, "http_proxy", "HTTP_PROXY", decision.proxyVariable);
    if (!setting) return decision;
    decision.proxyValue = *setting;
    decision.proxy = proxyOf(*setting);
    return decision;
}

std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        int high = -1;
        int low = -1;
        // The bounds test must precede both digit reads. "%41" gives 4 * 16 + 1 = 65, "A"; a
        // cut-off "%4" is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size() && (high = text::hexDigitValue(text[i + 1])) >= 0 &&
            (low = text::hexDigitValue(text[i + 2])) >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace userserver::registration
