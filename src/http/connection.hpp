#pragma once
// One accepted HTTP/1.1 connection: a coroutine that reads a request, runs
// it through the pipeline, writes the reply with the service's default
// headers, and repeats while the connection is kept alive.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/intrusive/list.hpp>

#include "http/message.hpp"

namespace userserver::http {

struct ServerLimits {
    // From the end of one request (or the accept) until the whole next
    // request head is in; covers idle keep-alive connections and clients
    // that send their headers slowly.
    std::chrono::seconds headerTimeout{30};
    // Receiving a body, and sending a reply.
    std::chrono::seconds bodyTimeout{60};
    std::chrono::seconds writeTimeout{30};
    // The request line and headers together.
    std::uint32_t maxHeaderBytes = 16 * 1024;
    // What may wait unparsed while a body is read: a chunk-size line with
    // its extensions, or the trailers.
    std::uint32_t maxFramingBytes = 4 * 1024;
};

class Server;

// Unlinks itself from the server's list when it is destroyed, so ending a
// connection costs the same however many others are open.
using ConnectionHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

class Connection : public ConnectionHook, public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<Server> server, boost::asio::ip::tcp::socket socket);

    // Serves requests until the connection ends. Takes the connection by
    // value: it lives as long as this coroutine.
    static boost::asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
    // Starts serve() on the loop, with the connection's hang-up signal as
    // the coroutine's cancellation slot.
    static void start(const std::shared_ptr<Connection>& connection);

    // A request is between its head and its reply.
    bool busy() const { return busy_; }
    // The read or write under way is overdue.
    bool overdue(std::chrono::steady_clock::time_point now) const { return deadline_ < now; }
    // Ends the connection; its coroutine sees its operation aborted.
    void close();

private:
    using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

    boost::asio::awaitable<bool> serveRequest();
    boost::asio::awaitable<bool> readHead();
    boost::asio::awaitable<boost::system::error_code> readHeadBytes();
    boost::asio::awaitable<std::string> readBody();
    boost::asio::awaitable<std::optional<Reply>> callHandler(Request& request);
    void watchForHangUp();
    void startWatch();
    void onPeeked(const boost::system::error_code& ec, std::size_t bytes, unsigned run);
    void hangUp();
    boost::asio::awaitable<bool> drain();
    boost::asio::awaitable<void> sendErrorReply(Reply reply);
    boost::asio::awaitable<bool> write(Reply reply);

    // The read or write under way must be done by then, or the server's
    // watchdog closes the socket. A plain time stamp: arming a timer per
    // read and write would cost more than the rest of a small request.
    void expiresAfter(std::chrono::seconds d) { deadline_ = std::chrono::steady_clock::now() + d; }
    void noDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }

    std::shared_ptr<Server> server_;
    const ServerLimits& limits_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    bool busy_ = false;
    bool keepAlive_ = false;
    unsigned version_ = 11;
    // The state of the current request's body: read (or failed) by now.
    bool bodySettled_ = false;
    std::optional<std::string> framingFault_;
    // The hang-up watch: a readiness wait that stays queued on the socket
    // while a handler runs (and may stay after it, until the next bytes
    // come), and the signal that cancels what the handler waits on.
    bool handlerRunning_ = false;
    bool watchQueued_ = false;
    unsigned handlerRuns_ = 0;  // which handler a watch was armed for
    char peeked_ = 0;           // where the hang-up watch peeks; never read
    bool hungUp_ = false;
    boost::asio::cancellation_signal hangUpSignal_;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

using ConnectionList = boost::intrusive::list<Connection, boost::intrusive::constant_time_size<false>>;

}  // namespace userserver::http
