#include "http/message.hpp"

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>

namespace userserver::http {

namespace {
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
    if (headerLookup_) return headerLookup_(name);
    for (const auto& [key, value] : headers_)
        if (equalsIgnoreCase(key, name)) return std::string_view(value);
    return std::nullopt;
}

asio::awaitable<std::string> Request::readBody() {
    if (!bodyReader_) co_return std::string();
    auto reader = std::move(bodyReader_);
    bodyReader_ = nullptr;
    co_return co_await reader();
}

const std::string* Reply::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equalsIgnoreCase(key, name)) return &value;
    return nullptr;
}

Reply jsonReply(unsigned status, const text::JsonObject& object) {
    Reply reply;
    reply.status = status;
    reply.body = text::toJsonText(text::Json(object));
    bool ascii = std::all_of(reply.body.begin(), reply.body.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    reply.headers.emplace_back("content-type", ascii ? "application/json" : "application/json; charset=utf-8");
    return reply;
}

}  // namespace userserver::http
