#pragma once
// The pieces of one registration request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "core/failure.hpp"
#include "text/json.hpp"

namespace userserver::registration {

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

// The value of an Authorization header for the URL's user-info, exactly as
// written, or nothing when the URL has none.
std::optional<std::string> basicAuthorization(const boost::urls::url_view_base& url);

std::string base64(std::string_view bytes);

// The body of a failed reply as text, by the reply's content-type. Throws
// core::FormatError when the content-type does not parse or the bytes do not
// decode.
std::string replyText(const std::optional<std::string>& contentType, std::string_view body);

// Most redirects (303 only) followed in a row.
inline constexpr int maxRedirects = 5;

}  // namespace userserver::registration
