#pragma once
// Which HTTP proxy, if any, a request goes through. Computed here rather than
// left to curl, whose reading of the proxy variables differs from ours
// (curl ignores HTTP_PROXY, matches no_proxy by domain labels, knows "*").

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/environment.hpp"

namespace userserver::registration {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

struct ProxySetting {
    std::string address;                  // "host:port"
    std::optional<std::string> userInfo;  // as written, before the "@"
    bool tls = false;                     // the variable said "https://"
};

// The proxy for a URL with this scheme ("http" or "https") and host (an IPv6
// address without its brackets), or nothing for a direct connection.
std::optional<ProxySetting> outboundProxySetting(std::string_view scheme, std::string_view host,
                                                 const EnvLookup& env = core::environmentValue);

// The same decision with the reasons for it, for a reader who wants to know
// why: which variables were read and which entry of the bypass list matched.
struct ProxyDecision {
    std::optional<ProxySetting> proxy;
    // The bypass variable that was read ("no_proxy" or "NO_PROXY"), with its
    // value; empty when neither is set.
    std::string noProxyVariable;
    std::string noProxyValue;
    std::optional<std::string> matchedEntry;  // the entry that matched the host
    // The proxy variable that was read for the scheme, with its value; empty
    // when neither spelling is set (or the bypass list decided first).
    std::string proxyVariable;
    std::string proxyValue;
};
ProxyDecision outboundProxyDecision(std::string_view scheme, std::string_view host,
                                    const EnvLookup& env = core::environmentValue);

// Text with each "%XX" (two hex digits) turned into its byte; any other "%"
// stays as it is, since a value from the environment need not be clean.
std::string percentDecoded(std::string_view text);

}  // namespace userserver::registration
