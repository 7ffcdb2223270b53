#include "http/message.hpp"

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include "http/fault_report.hpp"

namespace userserver::http {

namespace {

class FunctionSource final : public Request::Source {
public:
    FunctionSource(std::string method, std::string path, std::string rawPath, std::string query,
                   Request::BodyReader bodyReader, Request::HeaderLookup headerLookup, ClientFaults* faults)
        : bodyReader_(std::move(bodyReader)), headerLookup_(std::move(headerLookup)), faults_(faults) {
        method_ = std::move(method);
        path_ = std::move(path);
        rawPath_ = std::move(rawPath);
        query_ = std::move(query);
    }

    std::optional<std::string_view> header(std::string_view name) const override {
        // Calling an empty std::function throws, so a request built without a lookup reports each
        // header as absent instead.
        if (headerLookup_) return headerLookup_(name);
        return std::nullopt;
    }

    // The reader stays in this frame while its coroutine runs: a lambda's
    // coroutine refers to the lambda's captures.
    asio::awaitable<std::string> readBody(std::shared_ptr<Request::Source> /*self*/) override {
        auto reader = std::move(bodyReader_);
        bodyReader_ = nullptr;
        if (!reader) co_return std::string();
        co_return co_await reader();
    }

    ClientFaults* clientFaults() const override { return faults_; }

private:
    Request::BodyReader bodyReader_;
    Request::HeaderLookup headerLookup_;
    ClientFaults* faults_;
};

}  // namespace

Request::Request(std::string method, std::string path, std::string rawPath, std::string query, BodyReader bodyReader,
                 HeaderLookup headerLookup, ClientFaults* faults)
    : source_(std::make_shared<FunctionSource>(std::move(method), std::move(path), std::move(rawPath), std::move(query),
                                               std::move(bodyReader), std::move(headerLookup), faults)) {}

bool Request::clientFault(const RequestFault& kind) const {
    ClientFaults* faults = source_->clientFaults();
    return faults == nullptr || faults->occurred(kind);
}

Reply jsonReply(unsigned status, const text::JsonObject& object) {
    Reply reply;
    reply.status = status;
    reply.body = text::toJsonText(text::Json(object));
    // Where char is signed, the byte 0xC3 is -61 and would pass as below 0x80 without the cast.
    bool ascii =
        std::all_of(reply.body.begin(), reply.body.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    reply.headers.emplace_back("content-type", ascii ? "application/json" : "application/json; charset=utf-8");
    return reply;
}

}  // namespace userserver::http
