#pragma once
// One registration: telling the message proxy where this service can be
// reached, and the pieces of its request.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "config/app_config.hpp"
#include "core/failure.hpp"
#include "http_client/http_client.hpp"
#include "text/json.hpp"

namespace userserver::registration {

// A registration that did not succeed. Carries one message.
class HttpError : public core::Failure {
public:
    explicit HttpError(const std::string& message) : Failure(textFor(message)) {}

    // The text form of an HttpError with this message.
    static std::string textFor(const std::string& message) { return "HttpException: " + message; }
};

// How long one registration may take, from the start of its request.
inline constexpr std::chrono::seconds registrationTimeLimit{10};

// One registration; fails with an error whose text form says what went wrong.
boost::asio::awaitable<void> registerClient(config::AppConfig config);

// The proxy address does not read as a URL.
class UrlError : public core::Failure {
public:
    using Failure::Failure;
};

// proxyAt followed by "/addClient", joined as text, parsed as RFC 3986.
// Throws UrlError.
boost::urls::url registrationUrl(std::string_view proxyAt);

// {"ip":..,"port":"<port>","method":"http","endpoint":"/notify"}
text::JsonObject registrationPayload(const std::string& ip, std::int64_t listenPort);

// The value of an Authorization header for the URL's user-info, its
// percent-escapes decoded, or nothing when the URL has none.
std::optional<std::string> basicAuthorization(const boost::urls::url_view_base& url);

std::string base64(std::string_view bytes);

// The body of a failed reply as text, by the reply's content-type. Throws
// core::FormatError when the content-type does not parse or the bytes do not
// decode.
std::string replyText(const std::optional<std::string>& contentType, std::string_view body);

// The forward proxy for a request to this URL, with its credentials
// decoded, or nothing for a direct connection (see outbound_proxy.hpp).
std::optional<httpclient::Proxy> forwardProxyFor(const boost::urls::url_view& url);

// Most redirects (303 only) followed in a row.
inline constexpr int maxRedirects = 5;

}  // namespace userserver::registration
