#include "http/reply_wire.hpp"

#include <charconv>
#include <chrono>
#include <cstring>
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

// The pieces of a reply in order, handed to `put`: measured once, then
// copied into a string of that size, so every piece must be the same both
// times (the date is taken once, before). Written by hand: the reply form is
// fixed, and this is most of the cost of a small reply.
template <typename Put>
void wirePieces(const Reply& reply, unsigned version, bool keepAlive, std::string_view status, std::string_view length,
                std::string_view date, const std::string* ownType, Put&& put) {
    namespace bhttp = boost::beast::http;
    put(version >= 11 ? std::string_view("HTTP/1.1 ") : std::string_view("HTTP/1.0 "));
    put(status);
    put(" ");
    put(bhttp::obsolete_reason(static_cast<bhttp::status>(reply.status)));
    put("\r\ndate: ");
    put(date);
    put("\r\nx-powered-by: User-server\r\ncontent-type: ");
    put(ownType != nullptr ? std::string_view(*ownType) : std::string_view("text/plain; charset=utf-8"));
    put("\r\nx-frame-options: SAMEORIGIN\r\nx-content-type-options: nosniff\r\nx-xss-protection: 1; mode=block\r\n");
    for (const auto& [name, value] : reply.headers) {
        if (name == "content-type" || name == "content-length") continue;
        put(name);
        put(": ");
        put(value);
        put("\r\n");
    }
    put("content-length: ");
    put(length);
    put("\r\n");
    if (version >= 11 && !keepAlive) put("connection: close\r\n");
    if (version < 11 && keepAlive) put("connection: keep-alive\r\n");
    put("\r\n");
    put(reply.body);
}

}  // namespace

std::string toWire(const Reply& reply, unsigned version, bool keepAlive) {
    char status[16];
    char length[24];
    const std::string_view statusText(
        status, static_cast<std::size_t>(std::to_chars(status, status + sizeof status, reply.status).ptr - status));
    const std::uint64_t declared = reply.declaredLength ? *reply.declaredLength : reply.body.size();
    const std::string_view lengthText(
        length, static_cast<std::size_t>(std::to_chars(length, length + sizeof length, declared).ptr - length));
    const std::string* ownType = reply.header("content-type");
    const std::string_view date = currentHttpDate();
    std::size_t size = 0;
    wirePieces(reply, version, keepAlive, statusText, lengthText, date, ownType,
               [&size](std::string_view piece) { size += piece.size(); });
    std::string out(size, '\0');
    char* at = out.data();
    wirePieces(reply, version, keepAlive, statusText, lengthText, date, ownType, [&at](std::string_view piece) {
        if (piece.empty()) return;
        std::memcpy(at, piece.data(), piece.size());
        at += piece.size();
    });
    return out;
}

Reply listenerReply(unsigned status) {
    if (status == 408) return jsonReply(408, text::JsonObject{{"detail", text::Json(std::string(evictedBodyText))}});
    Reply reply;
    reply.status = status;
    reply.body = status == 400   ? "Bad Request"
                 : status == 431 ? "Request Header Fields Too Large"
                                 : "Internal Server Error";
    reply.headers.emplace_back("content-type", "text/plain");
    return reply;
}

}  // namespace userserver::http
