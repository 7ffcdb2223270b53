#pragma once
// Which HTTP proxy, if any, a request goes through. Computed here rather than
// left to curl, whose reading of the proxy variables differs from ours
// (curl ignores HTTP_PROXY, matches no_proxy by domain labels, knows "*").

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace userserver::registration {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> processEnv(const char* name);

// "host:port" of the proxy for a URL with this scheme ("http" or "https")
// and host (an IPv6 address without its brackets), or empty for a direct
// connection.
std::string outboundProxy(std::string_view scheme, std::string_view host, const EnvLookup& env = processEnv);

}  // namespace userserver::registration
