#include "http/message.hpp"

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include "text/ascii.hpp"

namespace userserver::http {

std::optional<std::string_view> Request::header(std::string_view name) const {
    if (headerLookup_) return headerLookup_(name);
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
        if (text::equalsIgnoringAsciiCase(key, name)) return &value;
    return nullptr;
}

Reply jsonReply(unsigned status, const text::JsonObject& object) {
    Reply reply;
    reply.status = status;
    reply.body = text::toJsonText(text::Json(object));
    bool ascii =
        std::all_of(reply.body.begin(), reply.body.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    reply.headers.emplace_back("content-type", ascii ? "application/json" : "application/json; charset=utf-8");
    return reply;
}

}  // namespace userserver::http
