#include "check/proxy_rules.hpp"

#include "check/report.hpp"
#include "config/app_config.hpp"

namespace userserver::check {

namespace {

std::string shown(const std::string& name, const std::string& value) {
    return name + "=" + quotedText(config::withoutUserInfo(value));
}

// The variables a reader may expect to count that this decision never read.
std::string unread(const registration::ProxyDecision& decision, std::string_view scheme,
                   const registration::EnvLookup& env) {
    std::string notes;
    auto note = [&](const char* name, const std::string& why) {
        if (!env(name) || decision.proxyVariable == name || decision.noProxyVariable == name) return;
        notes += "; " + std::string(name) + " is not used (" + why + ")";
    };
    const bool https = scheme == "https";
    note("NO_PROXY", "no_proxy comes first");
    const std::string first = https ? "https_proxy" : "http_proxy";
    if (!decision.matchedEntry) note(https ? "HTTPS_PROXY" : "HTTP_PROXY", first + " comes first");
    note(https ? "http_proxy" : "https_proxy", std::string("the message proxy's address is ") + std::string(scheme));
    note(https ? "HTTP_PROXY" : "HTTPS_PROXY", std::string("the message proxy's address is ") + std::string(scheme));
    note("all_proxy", "never read");
    note("ALL_PROXY", "never read");
    return notes;
}

}  // namespace

std::string explainProxyDecision(const registration::ProxyDecision& decision, std::string_view scheme,
                                 std::string_view host, const registration::EnvLookup& env) {
    std::string text;
    if (decision.matchedEntry) {
        text = "direct: " + shown(decision.noProxyVariable, decision.noProxyValue) + " has the entry " +
               quotedText(*decision.matchedEntry) + ", which matches the end of " + quotedText(host);
        return text + unread(decision, scheme, env);
    }
    if (!decision.noProxyVariable.empty())
        text = shown(decision.noProxyVariable, decision.noProxyValue) + " has no entry that matches " +
               quotedText(host) +
               " (an entry matches the end of the host, or the exact address in brackets; address ranges and \"*\" "
               "are not read), so ";
    if (decision.proxyVariable.empty()) {
        const bool https = scheme == "https";
        text += std::string("direct: neither ") +
                (https ? "https_proxy nor HTTPS_PROXY" : "http_proxy nor HTTP_PROXY") + " is set";
    } else if (!decision.proxy) {
        text += "direct: " + decision.proxyVariable + " is set but blank";
    } else {
        text += "through " + std::string(decision.proxy->tls ? "https://" : "http://") + decision.proxy->address +
                ": from " + shown(decision.proxyVariable, decision.proxyValue);
    }
    return text + unread(decision, scheme, env);
}

}  // namespace userserver::check
