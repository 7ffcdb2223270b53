#include "check/message_proxy.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/url/url_view.hpp>

#include "check/proxy_rules.hpp"
#include "core/environment.hpp"
#include "http_client/http_client.hpp"
#include "registration/register_client.hpp"
#include "text/ascii.hpp"

namespace userserver::check {

namespace {

namespace asio = boost::asio;

constexpr auto connectionLimit = std::chrono::seconds(5);

// What to do about a connection that failed, from curl's text.
std::string advice(const std::string& failure, const std::optional<httpclient::Proxy>& forward) {
    if (failure.find("certificate") != std::string::npos || failure.find("SSL") != std::string::npos)
        return "the certificate does not verify: give the certificate of its issuer with SSL_CERT_FILE (or "
               "SSL_CERT_DIR), or have the certificate fixed";
    if (forward)
        return "is the forward proxy at " + forward->address +
               " running? If the message proxy is reached directly, unset that variable or add the message "
               "proxy's host to no_proxy";
    return "is the message proxy running there? QBH_MESSAGE_PROXY_AT names it";
}

// The connection the registration would open, only made: the message proxy
// itself (with TLS for https), a tunnel through the forward proxy for https,
// or, for http through a forward proxy, the forward proxy alone, since such
// a request is handed to the forward proxy whole.
asio::awaitable<Item> connectionItem(boost::urls::url url, std::optional<httpclient::Proxy> forward) {
    const bool https = text::toLowerAscii(url.scheme()) == "https";
    httpclient::HttpRequest probe;
    probe.method = "GET";
    probe.connectOnly = true;
    std::string what;
    std::string origin = std::string(url.scheme()) + "://" + std::string(url.encoded_host_and_port()) + "/";
    if (forward && !https) {
        probe.url = std::string(forward->tls ? "https://" : "http://") + forward->address + "/";
        what = std::string(forward->tls ? "TLS" : "TCP") + " connection to the forward proxy " + forward->address;
    } else {
        probe.url = origin;
        probe.proxy = forward;
        what = std::string(https ? "TLS connection, certificate verified," : "TCP connection") + " to " + origin +
               (forward ? " through the forward proxy " + forward->address : "");
    }
    try {
        httpclient::HttpClient client(co_await asio::this_coro::executor, connectionLimit);
        co_await client.exchange(std::move(probe));
        co_return ok("connection", what + " made (no registration sent)");
    } catch (const std::exception& e) {
        const std::string failure = core::textOf(e);
        co_return problem("connection", what + " failed: " + failure + "; " + advice(failure, forward));
    }
}

}  // namespace

bool proxyOnThisHost(const config::AppConfig& config) {
    try {
        auto url = registration::registrationUrl(config.proxyAt);
        auto host = text::toLowerAscii(url.host_address());
        return host == "localhost" || host.starts_with("127.") || host == "::1";
    } catch (const std::exception&) {
        return false;
    }
}

asio::awaitable<std::vector<Item>> messageProxyItems(config::AppConfig config) {
    const std::string shown = config::withoutUserInfo(config.proxyAt);
    boost::urls::url url;
    try {
        url = registration::registrationUrl(config.proxyAt);
    } catch (const std::exception& e) {
        co_return std::vector<Item>{problem("message proxy", shown + ": " + core::textOf(e) +
                                                                 "; set QBH_MESSAGE_PROXY_AT to "
                                                                 "http://host:port or https://host:port")};
    }
    const std::string scheme = text::toLowerAscii(url.scheme());
    const std::string host(url.host_address());
    const auto decision = registration::outboundProxyDecision(scheme, host);
    std::vector<Item> items;
    items.push_back(
        ok("message proxy", shown + "; " + explainProxyDecision(decision, scheme, host, core::environmentValue)));
    items.push_back(co_await connectionItem(url, registration::forwardProxyFor(boost::urls::url_view(url))));
    co_return items;
}

}  // namespace userserver::check
