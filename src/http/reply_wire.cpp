#include "http/reply_wire.hpp"

#include <chrono>
#include <ctime>

#include <boost/beast/http/status.hpp>

#include "text/time_text.hpp"

namespace userserver::http {

namespace {

// The date header changes once a second; keep the text of the current one.
const std::string& currentHttpDate() {
    static std::string text;
    static std::time_t second = -1;
    auto now = std::chrono::system_clock::now();
    std::time_t s = std::chrono::system_clock::to_time_t(now);
    if (s != second) {
        second = s;
        text = text::httpDate(now);
    }
    return text;
}

}  // namespace

// Written by hand: the reply form is fixed, and this is most of the cost of
// a small reply.
std::string toWire(const Reply& reply, unsigned version, bool keepAlive) {
    namespace bhttp = boost::beast::http;
    const std::uint64_t length = reply.declaredLength ? *reply.declaredLength : reply.body.size();
    const std::string* ownType = reply.header("content-type");
    std::string out;
    out.reserve(320 + reply.body.size());
    out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(reply.status);
    out += ' ';
    out += bhttp::obsolete_reason(static_cast<bhttp::status>(reply.status));
    out += "\r\ndate: ";
    out += currentHttpDate();
    out += "\r\nx-powered-by: User-server\r\ncontent-type: ";
    out += ownType != nullptr ? std::string_view(*ownType) : std::string_view("text/plain; charset=utf-8");
    out += "\r\nx-frame-options: SAMEORIGIN\r\nx-content-type-options: nosniff\r\nx-xss-protection: 1; mode=block\r\n";
    for (const auto& [name, value] : reply.headers) {
        if (name == "content-type" || name == "content-length") continue;
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "content-length: ";
    out += std::to_string(length);
    out += "\r\n";
    if (version >= 11 && !keepAlive) out += "connection: close\r\n";
    if (version < 11 && keepAlive) out += "connection: keep-alive\r\n";
    out += "\r\n";
    out += reply.body;
    return out;
}

Reply plainReply(unsigned status, std::string body, std::string contentType) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers.emplace_back("content-type", std::move(contentType));
    return reply;
}

}  // namespace userserver::http
