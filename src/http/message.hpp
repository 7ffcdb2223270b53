#pragma once
// What a handler sees of a request and what it gives back.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/failure.hpp"
#include "http/server_limits.hpp"
#include "text/ascii.hpp"
#include "text/json.hpp"

namespace userserver::http {

namespace asio = boost::asio;

class ClientFaults;
struct RequestFault;

class BodyTooLarge : public core::Failure {
public:
    BodyTooLarge() : Failure("Request body is larger than " + std::to_string(maxBodyBytes) + " bytes") {}
};

// Raised by Request::readBody when the bodies being received already take
// what the listener allows them all: the request may be tried again soon.
class BodyBudgetExhausted : public core::Failure {
public:
    BodyBudgetExhausted() : Failure("Too many request bodies are being received at once; try again later") {}
};

// Raised by Request::readBody when the body stopped arriving (nothing of it
// came for a while) or took too long in all. The client is answered (408)
// and its connection closes.
class BodyStalled : public core::Failure {
public:
    using Failure::Failure;
};

// Raised by Request::readBody when the body cannot be received (the peer
// closed the connection before its end, a time-out).
class BodyReadFailure : public core::Failure {
public:
    using Failure::Failure;
};

// The client closed or reset its connection within the body: a fault it
// can repeat at will.
class BodyLost : public BodyReadFailure {
public:
    using BodyReadFailure::BodyReadFailure;
};

// Raised by Request::readBody when the client broke the body's framing (a
// malformed chunk, a chunk line without end). The client's bytes do not
// parse, so it is a format error: a handler answers it without a record of
// a failure. Whatever it answers,
// the listener sends 400 in its place and closes the connection
// (Request::listenerStatus).
class BrokenFraming : public core::FormatError {
public:
    using FormatError::FormatError;
};

// A request as a handler gets it: a handle that it may keep, copy and pass
// on as cheaply as a pointer. Everything about the request stays with its
// source (the connection's exchange), which every copy keeps alive.
class Request {
public:
    // Where the request line, the headers and the body come from.
    class Source {
    public:
        virtual ~Source() = default;
        // The first header of that name (compared without regard to case).
        virtual std::optional<std::string_view> header(std::string_view name) const = 0;
        // The whole body; asked for once. `self` is this source, held in
        // the read's frame for as long as the read runs.
        virtual asio::awaitable<std::string> readBody(std::shared_ptr<Source> self) = 0;
        // The status the listener sends in place of the handler's reply,
        // once it has taken the exchange over.
        virtual std::optional<unsigned> listenerStatus() const { return std::nullopt; }
        // Where the faults of the request's client are counted: the
        // listener's count; none for a request that has no listener.
        virtual ClientFaults* clientFaults() const { return nullptr; }

    protected:
        friend class Request;
        // Set by the source before it hands out a request.
        std::string method_, path_, rawPath_, query_;
    };

    using BodyReader = std::function<asio::awaitable<std::string>()>;
    using HeaderLookup = std::function<std::optional<std::string_view>(std::string_view)>;

    explicit Request(std::shared_ptr<Source> source) : source_(std::move(source)) {}
    // A source made of two functions, for requests that come from elsewhere
    // than a connection; the faults of its client are counted in `faults`,
    // if given.
    Request(std::string method, std::string path, std::string rawPath, std::string query, BodyReader bodyReader,
            HeaderLookup headerLookup = {}, ClientFaults* faults = nullptr);

    // The method exactly as received.
    const std::string& method() const { return source_->method_; }
    // The path, percent-decoded, without the query: what routes match.
    const std::string& path() const { return source_->path_; }
    // The path as it stood in the request target.
    const std::string& rawPath() const { return source_->rawPath_; }
    // The query as it stood in the request target, without the "?".
    const std::string& query() const { return source_->query_; }
    // The first header of that name (compared without regard to case).
    std::optional<std::string_view> header(std::string_view name) const { return source_->header(name); }

    // Reads the whole body; once for the request and all its copies, after
    // which it is empty. Throws BodyTooLarge, BodyBudgetExhausted,
    // BodyStalled, BrokenFraming or BodyReadFailure.
    asio::awaitable<std::string> readBody() const { return source_->readBody(source_); }

    // Set when the listener answers the request itself, whatever the
    // handler returns or throws: the body's framing broke, and the client
    // gets 400. The request log writes this status, the one that is sent.
    std::optional<unsigned> listenerStatus() const { return source_->listenerStatus(); }

    // A fault of that kind, which the request's client caused and can
    // repeat at will, counted per episode by the listener that got the
    // request: true when it is to be reported in full, false when it is only
    // counted. Without a listener, every fault is reported in full.
    bool clientFault(const RequestFault& kind) const;

private:
    std::shared_ptr<Source> source_;
};

struct Reply {
    unsigned status = 200;
    // The reply's own headers, names in lower case.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Set when the body was stripped (HEAD): the length a GET would get.
    std::optional<std::uint64_t> declaredLength;

    // The first header of that name (compared without regard to case).
    const std::string* header(std::string_view name) const {
        for (const auto& [key, value] : headers)
            if (text::equalsIgnoringAsciiCase(key, name)) return &value;
        return nullptr;
    }
};

// A JSON reply: the object as compact JSON text, content-type
// "application/json", with "; charset=utf-8" when the body holds a byte of
// 0x80 or above.
Reply jsonReply(unsigned status, const text::JsonObject& object);

using Handler = std::function<asio::awaitable<Reply>(Request)>;

}  // namespace userserver::http
