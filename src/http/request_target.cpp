#include "http/request_target.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "text/charset.hpp"

namespace userserver::http {

namespace {

std::string decodedPart(boost::urls::pct_string_view part, std::string_view target, std::string_view what) {
    std::string decoded;
    part.decode({}, boost::urls::string_token::assign_to(decoded));
    try {
        return text::decodeUtf8(decoded);
    } catch (const core::Failure& e) {
        throw BadRequest("Invalid request target '" + std::string(target) + "': " + std::string(what) +
                         " is not UTF-8 (" + e.text() + ")");
    }
}

// A target of path characters alone (no escape, no query) is a valid
// origin form and its own path, decoded or not: most requests need no
// parsing.
bool isPlainPath(std::string_view target) {
    static constexpr std::string_view marks = "-._~!$&'()*+,;=:@/";
    if (target.empty() || target.front() != '/') return false;
    for (char c : target) {
        const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alphanumeric && marks.find(c) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

RequestTarget parseRequestTarget(std::string_view target) {
    if (isPlainPath(target)) return {std::string(target), std::string(target), {}};
    auto parsed = !target.empty() && target.front() == '/' ? boost::urls::parse_origin_form(target)
                                                           : boost::urls::parse_absolute_uri(target);
    if (!parsed) throw BadRequest("Invalid request target '" + std::string(target) + "': " + parsed.error().message());
    const boost::urls::url_view& url = *parsed;
    RequestTarget out;
    out.rawPath = std::string(url.encoded_path());
    if (out.rawPath.empty()) out.rawPath = "/";
    out.query = std::string(url.encoded_query());
    out.path = decodedPart(url.encoded_path(), target, "path");
    if (out.path.empty()) out.path = "/";
    // The query must decode too, even though nothing routes on it.
    decodedPart(url.encoded_query(), target, "query");
    return out;
}

}  // namespace userserver::http
