#include "http/server.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/output.hpp"
#include "http/router.hpp"
#include "text/ascii.hpp"
#include "text/charset.hpp"
#include "text/time_text.hpp"

namespace userserver::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Server::Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    bool busy = false;  // a request is between its head and its reply
    // The read or write under way must be done by then, or the watchdog
    // closes the socket. A plain time stamp: arming a timer per read and
    // write would cost more than the rest of a small request.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

    void expiresAfter(std::chrono::seconds d) { deadline = std::chrono::steady_clock::now() + d; }
    void noDeadline() { deadline = std::chrono::steady_clock::time_point::max(); }
};

namespace {

constexpr auto useAwaitable = asio::as_tuple(asio::use_awaitable);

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

// A request target that cannot be taken into the pipeline.
class BadTarget : public core::Failure {
public:
    using Failure::Failure;
};

struct Target {
    std::string path, rawPath, query;
};

// The percent-decoded text of a part of the target, which must be UTF-8.
std::string decodedPart(boost::urls::pct_string_view part, std::string_view target, std::string_view what) {
    std::string decoded;
    part.decode({}, boost::urls::string_token::assign_to(decoded));
    try {
        return text::decodeUtf8(decoded);
    } catch (const core::Failure& e) {
        throw BadTarget("Invalid request target '" + std::string(target) + "': " + std::string(what) +
                        " is not UTF-8 (" + e.text() + ")");
    }
}

// Splits an origin-form or absolute-form target into its path (decoded and
// as written) and query.
Target parseTarget(std::string_view target) {
    auto parsed = !target.empty() && target.front() == '/' ? boost::urls::parse_origin_form(target)
                                                           : boost::urls::parse_absolute_uri(target);
    if (!parsed) throw BadTarget("Invalid request target '" + std::string(target) + "': " + parsed.error().message());
    const boost::urls::url_view& url = *parsed;
    Target out;
    out.rawPath = std::string(url.encoded_path());
    if (out.rawPath.empty()) out.rawPath = "/";
    out.query = std::string(url.encoded_query());
    out.path = decodedPart(url.encoded_path(), target, "path");
    if (out.path.empty()) out.path = "/";
    // The query must decode too, even though nothing routes on it.
    decodedPart(url.encoded_query(), target, "query");
    return out;
}

void reportError(std::string_view firstLine, std::string_view text, std::string_view trace) {
    std::string out = "ERROR - ";
    out += text::isoLocalTimeSpaced(std::chrono::system_clock::now());
    out += '\n';
    out += firstLine;
    out += '\n';
    out += text;
    out += '\n';
    out += trace;
    out += '\n';
    core::writeStderr(out);
}

Reply plainReply(unsigned status, std::string body, std::string contentType = "text/plain") {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers.emplace_back("content-type", std::move(contentType));
    return reply;
}

// The reply as it goes on the wire: status line, the reply's own headers
// after the service's defaults, names in lower case, always a
// content-length, never chunked. Written by hand: the reply form is fixed,
// and this is most of the cost of a small reply.
std::string toWire(Reply reply, unsigned version, bool keepAlive, bool head) {
    if (head && !reply.declaredLength) {
        reply.declaredLength = reply.body.size();
        reply.body.clear();
    }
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

bool isNetworkError(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
           ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor || ec == beast::error::timeout ||
           ec == bhttp::error::end_of_stream || ec == asio::error::not_connected ||
           ec == asio::error::connection_aborted || ec == asio::error::timed_out;
}

}  // namespace

Server::Server(asio::any_io_executor executor, Handler handler, ServerLimits limits)
    : executor_(executor), acceptor_(executor), handler_(std::move(handler)), limits_(limits) {}

Server::~Server() = default;

std::shared_ptr<Server> Server::bind(asio::any_io_executor executor, const std::string& address, std::int64_t port,
                                     Handler handler, ServerLimits limits) {
    if (port < 0 || port > 65535)
        throw core::Failure("Invalid port " + std::to_string(port) + ": must be between 0 and 65535");
    std::shared_ptr<Server> server(new Server(executor, std::move(handler), limits));
    error_code ec;
    auto ip = asio::ip::make_address_v4(address, ec);
    if (ec) throw core::Failure("Invalid address " + address + ": " + ec.message());
    tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    auto fail = [&](std::string_view what) {
        throw core::Failure("Failed to " + std::string(what) + " " + address + ":" + std::to_string(port) + ": " +
                            ec.message() + " (errno = " + std::to_string(ec.value()) + ")");
    };
    if (server->acceptor_.open(endpoint.protocol(), ec); ec) fail("open a socket for");
    if (server->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec); ec) fail("configure");
    if (server->acceptor_.bind(endpoint, ec); ec) fail("bind");
    if (server->acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec) fail("listen on");
    asio::co_spawn(executor, server->acceptLoop(), asio::detached);
    return server;
}

std::string Server::address() const {
    error_code ec;
    auto endpoint = acceptor_.local_endpoint(ec);
    return ec ? std::string("0.0.0.0") : endpoint.address().to_string();
}

unsigned short Server::port() const {
    error_code ec;
    auto endpoint = acceptor_.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

asio::awaitable<void> Server::close(bool force) {
    closed_ = true;
    draining_ = true;
    error_code ec;
    acceptor_.close(ec);
    for (auto& weak : connections_) {
        if (auto connection = weak.lock()) {
            if (force || !connection->busy) connection->socket.close(ec);
        }
    }
    co_return;
}

asio::awaitable<void> Server::acceptLoop() {
    auto self = shared_from_this();
    asio::steady_timer backoff(executor_);
    while (!closed_) {
        auto [ec, socket] = co_await acceptor_.async_accept(useAwaitable);
        if (ec) {
            if (closed_ || ec == asio::error::operation_aborted) co_return;
            // Out of descriptors or buffers: the pending connection stays
            // queued; pause so the loop does not spin, then go on serving.
            backoff.expires_after(std::chrono::milliseconds(100));
            co_await backoff.async_wait(useAwaitable);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto connection = std::make_shared<Connection>(std::move(socket));
        // Forget connections that have ended, so the list stays as long as
        // the number of open connections.
        connections_.remove_if([](const std::weak_ptr<Connection>& w) { return w.expired(); });
        connections_.push_back(connection);
        if (!watchdogRunning_) {
            watchdogRunning_ = true;
            asio::co_spawn(executor_, watchdog(), asio::detached);
        }
        asio::co_spawn(executor_, serve(std::move(connection)), asio::detached);
    }
}

// Once a second, closes the sockets whose read or write is overdue; the
// session then sees its operation aborted and ends. Runs only while there
// are connections, so an idle service does not wake up.
asio::awaitable<void> Server::watchdog() {
    auto self = shared_from_this();
    asio::steady_timer tick(executor_);
    while (!closed_) {
        tick.expires_after(std::chrono::seconds(1));
        co_await tick.async_wait(useAwaitable);
        const auto now = std::chrono::steady_clock::now();
        connections_.remove_if([](const std::weak_ptr<Connection>& w) { return w.expired(); });
        for (auto& weak : connections_) {
            if (auto connection = weak.lock(); connection && connection->deadline < now) {
                error_code ec;
                connection->socket.close(ec);
                connection->noDeadline();
            }
        }
        if (connections_.empty()) break;
    }
    watchdogRunning_ = false;
}

asio::awaitable<void> Server::serve(std::shared_ptr<Connection> connection) {
    auto self = shared_from_this();
    auto& stream = connection->socket;
    beast::flat_buffer buffer;
    try {
        for (;;) {
            bhttp::request_parser<bhttp::string_body> parser;
            parser.header_limit(limits_.maxHeaderBytes);
            parser.body_limit(boost::none);  // the body reader sets its own limit
            connection->expiresAfter(limits_.headerTimeout);
            auto [readError, headBytes] = co_await bhttp::async_read_header(stream, buffer, parser, useAwaitable);
            if (readError) {
                if (isNetworkError(readError) || closed_) co_return;
                Reply reply;
                if (readError == bhttp::error::header_limit) {
                    reply = plainReply(431, "Request Header Fields Too Large");
                } else {
                    reportError("Error parsing request.", "Bad request: " + readError.message(),
                                core::currentStackTrace());
                    reply = plainReply(400, "Bad Request");
                }
                connection->expiresAfter(limits_.writeTimeout);
                auto wire = toWire(std::move(reply), 11, false, false);
                co_await asio::async_write(stream, asio::buffer(wire), useAwaitable);
                error_code ec;
                stream.shutdown(tcp::socket::shutdown_send, ec);
                co_return;
            }
            connection->busy = true;
            auto& head = parser.get();
            const unsigned version = head.version();
            bool keepAlive = head.keep_alive();
            const std::string method(head.method_string());
            const bool isHead = text::toUpperAscii(method) == "HEAD";
            bool bodyConsumed = false;

            Target target;
            std::optional<Reply> reply;
            try {
                if (method.empty()) throw BadTarget("Empty method");
                target = parseTarget(head.target());
            } catch (const BadTarget& e) {
                reportError("Error parsing request.", e.text(), e.stackTrace());
                reply = plainReply(400, "Bad Request");
                keepAlive = false;
            }

            if (!reply) {
                auto bodyReader = [&]() -> asio::awaitable<std::string> {
                    if (auto length = parser.content_length(); length && *length > maxBodyBytes) {
                        keepAlive = false;
                        throw BodyTooLarge();
                    }
                    parser.body_limit(maxBodyBytes);
                    connection->expiresAfter(limits_.bodyTimeout);
                    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, useAwaitable);
                    bodyConsumed = true;
                    if (ec == bhttp::error::body_limit) {
                        keepAlive = false;
                        throw BodyTooLarge();
                    }
                    if (ec) {
                        keepAlive = false;
                        throw BodyReadFailure("Failed to receive the request body: " + ec.message());
                    }
                    co_return std::move(parser.get().body());
                };
                Request request(method, target.path, target.rawPath, target.query, {}, bodyReader);
                request.setHeaderLookup([&head](std::string_view name) -> std::optional<std::string_view> {
                    auto it = head.find(name);
                    if (it == head.end()) return std::nullopt;
                    return it->value();
                });
                connection->noDeadline();  // a handler may wait as long as it needs
                try {
                    reply = co_await handler_(request);
                } catch (const std::exception& e) {
                    reportError(method + " " + targetText(request) + "\nError thrown by handler.", core::textOf(e),
                                core::stackTraceOf(e));
                    reply = plainReply(500, "Internal Server Error");
                }
            }
            if (closed_) co_return;

            // A body nobody read must still leave the stream before the next
            // request can be parsed; a large one ends the connection instead.
            if (keepAlive && !bodyConsumed && !parser.is_done()) {
                auto length = parser.content_length();
                if (length && *length > maxBodyBytes) keepAlive = false;
            }
            if (draining_) keepAlive = false;

            connection->expiresAfter(limits_.writeTimeout);
            auto wire = toWire(std::move(*reply), version, keepAlive, isHead);
            auto [writeError, written] = co_await asio::async_write(stream, asio::buffer(wire), useAwaitable);
            if (writeError) co_return;
            connection->busy = false;

            if (keepAlive && !parser.is_done()) {
                parser.body_limit(maxBodyBytes);
                connection->expiresAfter(limits_.bodyTimeout);
                auto [drainError, drained] = co_await bhttp::async_read(stream, buffer, parser, useAwaitable);
                if (drainError) keepAlive = false;
            }
            if (!keepAlive || closed_) {
                error_code ec;
                stream.shutdown(tcp::socket::shutdown_send, ec);
                stream.close(ec);
                co_return;
            }
        }
    } catch (const boost::system::system_error& e) {
        if (!isNetworkError(e.code()) && !closed_)
            reportError("Asynchronous error", e.what(), core::currentStackTrace());
    } catch (const std::exception& e) {
        if (!closed_) reportError("Asynchronous error", core::textOf(e), core::stackTraceOf(e));
    }
}

}  // namespace userserver::http
