#include "registration/register_client.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "config/app_config.hpp"
#include "http_client/http_client.hpp"
#include "logging/logger.hpp"
#include "registration/my_ip.hpp"
#include "registration/outbound_proxy.hpp"
#include "text/ascii.hpp"
#include "text/charset.hpp"
#include "text/media_type.hpp"

namespace userserver::registration {

namespace asio = boost::asio;
using httpclient::HttpClient;
using httpclient::HttpClientError;
using httpclient::HttpReply;
using httpclient::HttpRequest;

namespace {

// What curl is given: the URL without user-info, which goes out as our own
// Authorization header instead (curl would decode it first).
std::string addressForClient(const boost::urls::url_view& url) {
    boost::urls::url copy(url);
    copy.remove_userinfo();
    return std::string(copy.buffer());
}

bool sameOrigin(const boost::urls::url_view& a, const boost::urls::url_view& b) {
    return text::toLowerAscii(a.scheme()) == text::toLowerAscii(b.scheme()) &&
           text::toLowerAscii(a.host_address()) == text::toLowerAscii(b.host_address()) &&
           a.port_number() == b.port_number();
}

HttpRequest registrationPost(const boost::urls::url_view& url, std::string body) {
    HttpRequest request;
    request.method = "POST";
    request.url = addressForClient(url);
    // Exactly this type, with no charset; curl's own Accept and Expect
    // headers are not part of what the proxy is promised.
    request.headers = {"Content-Type: application/json", "Accept:", "Expect:"};
    if (auto authorization = basicAuthorization(url)) request.headers.push_back("Authorization: " + *authorization);
    request.body = std::move(body);
    request.proxy = forwardProxyFor(url);
    return request;
}

// A 303 is answered by fetching the named resource with GET. Credentials go
// along only to the same origin, or when the new address carries its own.
HttpRequest seeOther(const boost::urls::url_view& from, const boost::urls::url_view& to) {
    HttpRequest request;
    request.method = "GET";
    request.url = addressForClient(to);
    request.headers = {"Accept:"};
    auto authorization = basicAuthorization(to);
    if (!authorization && sameOrigin(from, to)) authorization = basicAuthorization(from);
    if (authorization) request.headers.push_back("Authorization: " + *authorization);
    request.proxy = forwardProxyFor(to);
    return request;
}

// Posts the payload and follows 303 replies; the reply that ends the chain
// counts. One client serves the whole chain and is closed when it ends.
asio::awaitable<HttpReply> post(boost::urls::url url, std::string body) {
    HttpClient client(co_await asio::this_coro::executor, registrationTimeLimit);
    boost::urls::url current(url);
    HttpRequest request = registrationPost(current, std::move(body));
    for (int redirects = 0;; ++redirects) {
        HttpReply reply = co_await client.exchange(request);
        if (reply.status != 303 || !reply.location) co_return reply;
        if (redirects == maxRedirects)
            throw HttpClientError("Redirect limit exceeded: more than " + std::to_string(maxRedirects) +
                                  " redirects in a row");
        auto next = boost::urls::parse_uri(*reply.location);
        if (!next) throw HttpClientError("Redirect to an address that does not parse: " + next.error().message());
        boost::urls::url target(*next);
        request = seeOther(current, target);
        current = std::move(target);
    }
}

// Posts the payload: nothing when the proxy took it, else the text of what
// went wrong. A refusal reads as the HttpError it stands for; a reply whose
// text cannot be read, as what stopped the reading.
asio::awaitable<std::optional<std::string>> attempt(boost::urls::url url, std::string body) {
    try {
        HttpReply reply = co_await post(std::move(url), std::move(body));
        if (reply.status >= 200 && reply.status < 300) co_return std::nullopt;
        co_return HttpError::textFor("Register failed " + std::to_string(reply.status) + ": " +
                                     replyText(reply.contentType, reply.body));
    } catch (const std::exception& e) {
        co_return core::textOf(e);
    }
}

}  // namespace

std::optional<httpclient::Proxy> forwardProxyFor(const boost::urls::url_view& url) {
    auto setting = outboundProxySetting(text::toLowerAscii(url.scheme()), url.host_address());
    if (!setting) return std::nullopt;
    httpclient::Proxy proxy{setting->address, setting->tls, std::nullopt, {}};
    if (setting->userInfo) {
        // Name and password are decoded apart, so an escaped ":" stays in
        // the name.
        std::string_view userInfo = *setting->userInfo;
        std::size_t colon = userInfo.find(':');
        proxy.user = percentDecoded(userInfo.substr(0, colon));
        if (colon != std::string_view::npos) proxy.password = percentDecoded(userInfo.substr(colon + 1));
    }
    return proxy;
}

boost::urls::url registrationUrl(std::string_view proxyAt) {
    std::string text = std::string(proxyAt) + "/addClient";
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) throw UrlError("Invalid URL " + config::withoutUserInfo(text) + ": " + parsed.error().message());
    // Boost.URL 1.81 reads "host:99x/a" as port 99 and a path "x/a", which
    // RFC 3986 does not allow after an authority: a port of other characters
    // than digits.
    if (parsed->has_authority() && !parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/'))
        throw UrlError("Invalid URL " + config::withoutUserInfo(text) + ": invalid port");
    return boost::urls::url(*parsed);
}

text::JsonObject registrationPayload(const std::string& ip, std::int64_t listenPort) {
    return text::JsonObject{
        {"ip", text::Json(ip)},
        {"port", text::Json(std::to_string(listenPort))},
        {"method", text::Json("http")},
        {"endpoint", text::Json("/notify")},
    };
}

std::optional<std::string> basicAuthorization(const boost::urls::url_view_base& url) {
    if (!url.has_userinfo()) return std::nullopt;
    // The credentials themselves, not their escaped form in the address.
    return "Basic " + base64(percentDecoded(url.encoded_userinfo()));
}

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                          (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string replyText(const std::optional<std::string>& contentType, std::string_view body) {
    text::Charset charset = text::charsetOfContentType(contentType, text::Charset::Latin1, text::JsonRule::Utf8);
    return text::decode(charset, body);
}

asio::awaitable<void> registerClient(config::AppConfig config) {
    boost::urls::url url = registrationUrl(config.proxyAt);
    std::string ip = co_await getMyIp();
    text::JsonObject payload = registrationPayload(ip, config.listenPort);
    // The text, not the parse, decides what is left out: a password with a
    // raw delimiter parses as a host, port or path.
    logging::log().info("Registering client " + text::toMapText(text::Json(payload)) + " -> " +
                        config::withoutUserInfo(url.buffer()));
    auto failure = co_await attempt(url, text::toJsonText(text::Json(payload)));
    if (!failure) co_return;
    logging::log().info("Error while sending registration message: " + *failure);
    throw HttpError("Register failed " + *failure);
}

}  // namespace userserver::registration
