#pragma once
// A small HTTP client on libcurl, driven by the service's Asio loop (see
// multi_socket.hpp). This part holds the request policy: what is sent, through
// which proxy, what is trusted, which redirects and how much of a reply are
// accepted, and how long it all may take.
//
// One HttpClient is meant for one piece of work: it may carry the few
// requests of a redirect chain, and closes every connection it opened when
// it is destroyed. Its time limit counts from its construction and covers
// everything it does.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http_client/errors.hpp"

namespace userserver::httpclient {

// A forward proxy. One reached over TLS is verified like a target, so the
// credentials never cross the network in clear to a stranger.
struct Proxy {
    std::string address;  // "host:port"
    bool tls = false;
    // Sent as Basic proxy credentials, exactly these bytes.
    std::optional<std::string> user;
    std::string password;
};

struct HttpRequest {
    std::string method;                // "POST" or "GET"
    std::string url;                   // absolute, without user-info
    std::vector<std::string> headers;  // "Name: value"
    std::string body;                  // sent with content-length when method is POST
    std::optional<Proxy> proxy;        // nothing for a direct connection
    // Only the connection is made (through the proxy, with TLS for https):
    // no request is sent, and the reply stays empty.
    bool connectOnly = false;
};

struct HttpReply {
    long status = 0;
    std::optional<std::string> contentType;
    std::string body;  // after content decoding
    // Where a redirect reply points, resolved against the request URL.
    std::optional<std::string> location;
};

// Largest reply body kept; a longer one fails the transfer.
inline constexpr std::size_t maxReplyBodyBytes = 4 * 1024 * 1024;

class HttpClient {
public:
    HttpClient(boost::asio::any_io_executor executor, std::chrono::microseconds timeLimit);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // One request and its complete reply; no redirect is followed. Throws
    // HttpClientError or TimeLimitError. One request at a time.
    boost::asio::awaitable<HttpReply> exchange(HttpRequest request);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The user-agent value sent with every request.
const std::string& userAgent();

}  // namespace userserver::httpclient
