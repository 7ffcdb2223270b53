#include "dbus/client.hpp"

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/descriptor_reserve.hpp"
#include "core/unix_socket_address.hpp"
#include "core/use_tuple.hpp"
#include "dbus/auth.hpp"

namespace userserver::dbus {

namespace asio = boost::asio;
using Endpoint = asio::generic::stream_protocol::endpoint;

using core::useTuple;

namespace {
constexpr std::string_view dbusErrorPrefix = "org.freedesktop.DBus.Error.";

std::optional<unsigned short> portNumber(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<unsigned short>(value);
}

// The address appears only in failures: its display text is made then.
[[noreturn]] void throwConnectFailure(const BusAddress& address, int error) {
    throw SocketFailure("Failed to connect to " + address.displayText() + ": " + std::system_category().message(error));
}

Endpoint unixEndpoint(const std::string& name, bool abstract, const BusAddress& address) {
    const auto sa = core::unixSocketAddress(name, abstract);
    if (!sa) throwConnectFailure(address, ENAMETOOLONG);
    // A NUL (from %00) would silently cut a path short; the system would
    // refuse such a name if it could see it.
    if (!abstract && name.find('\0') != std::string::npos) throwConnectFailure(address, EINVAL);
    // Here a path's length counts its terminating NUL too; the kernel reads
    // a path the same either way.
    return Endpoint(&sa->address, sa->length + (abstract ? 0 : 1));
}

Endpoint tcpEndpoint(asio::any_io_executor executor, const BusAddress& address) {
    const std::string* host = address.property("host");
    if (host == nullptr)
        throw ConnectionSetupFailure("'Unable to determine hostname from address '" + address.displayText() + "'");
    const std::string* family = address.property("family");
    if (family != nullptr && *family != "ipv4" && *family != "ipv6")
        throw ConnectionSetupFailure("Invalid D-Bus address family: '" + *family + "'");
    const std::string* portText = address.property("port");
    unsigned short port = 0;
    if (portText != nullptr) {
        auto p = portNumber(*portText);
        if (!p) throw ConnectionSetupFailure("Invalid port number in address '" + address.displayText() + "'");
        port = *p;
    }
    if (host->find('\0') != std::string::npos)
        throw SocketFailure("Failed to look up host '" + *host + "': " + std::system_category().message(EINVAL));
    // The look-up is synchronous: asynchronous resolution needs a helper
    // thread, and this process has one thread. Bus hosts are local.
    asio::ip::tcp::resolver resolver(executor);
    boost::system::error_code ec;
    auto flags = asio::ip::resolver_base::numeric_service;
    auto service = std::to_string(port);
    auto results = family == nullptr   ? resolver.resolve(*host, service, flags, ec)
                   : *family == "ipv4" ? resolver.resolve(asio::ip::tcp::v4(), *host, service, flags, ec)
                                       : resolver.resolve(asio::ip::tcp::v6(), *host, service, flags, ec);
    if (ec) throw SocketFailure("Failed to look up host '" + *host + "': " + ec.message());
    if (results.empty()) throw ConnectionSetupFailure("Failed to resolve host '" + *host + "'");
    return Endpoint(results.begin()->endpoint());
}

// A cancellation that comes while a call is between two waits (its last
// completion queued, its next wait not begun) reaches no operation and is
// only recorded; so each wait looks at the record before it begins.
bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

bool isClosedByPeer(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// The failure for a read or write that did not go through.
[[noreturn]] void throwTransferFailure(const boost::system::error_code& ec, std::string_view what, bool cancelled) {
    if (cancelled) throw CallCancelled();
    if (isClosedByPeer(ec)) throw ConnectionClosed("The bus closed the D-Bus connection");
    if (ec == asio::error::operation_aborted)
        throw ConnectionClosed("The D-Bus connection was closed while a call waited");
    throw SocketFailure(std::string(what) + " the D-Bus connection failed: " + ec.message());
}

}  // namespace

std::string encodeMethodCall(const MethodCall& call, std::uint32_t serial) {
    HeaderView header;
    header.type = static_cast<std::uint8_t>(MessageType::MethodCall);
    header.serial = serial;
    header.path = call.path;
    header.interface = call.interface;
    header.member = call.member;
    header.destination = call.destination;
    return encodeMessage(header, call.args);
}

void throwErrorReply(const Message& reply) {
    std::string name = reply.errorName.value_or("(missing error name)");
    std::string text = errorReplyText(name, reply.body);
    if (name.starts_with(dbusErrorPrefix)) throw DBusError(std::move(name), std::move(text));
    throw ForeignErrorReply(std::move(name), std::move(text));
}

SessionBusClient::SessionBusClient(BusAddress address) : address_(std::move(address)) {}

SessionBusClient::~SessionBusClient() { releaseSocket(); }

SessionBusClient SessionBusClient::fromEnvironment() {
    return SessionBusClient(parseBusAddress(sessionBusAddressFromEnvironment()));
}

asio::awaitable<std::vector<Value>> SessionBusClient::call(MethodCall call, std::string replySignature) {
    // One reader at a time owns the socket; the service never overlaps
    // calls on one client, so a second one is a programming error.
    if (calling_) throw std::logic_error("SessionBusClient: a call is already waiting on this connection");
    calling_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{calling_};
    if (state_ == State::Closed) throw ConnectionClosed("The D-Bus connection is closed");
    if (state_ == State::Broken) throw ConnectionClosed("The D-Bus connection failed earlier and is closed");
    if (state_ == State::Created) {
        try {
            co_await connect();
        } catch (...) {
            markBroken();
            throw;
        }
    }
    try {
        co_return co_await exchange(std::move(call), replySignature, {});
    } catch (const ErrorReply&) {
        throw;  // the connection stays usable
    } catch (const ReplySignatureFailure&) {
        throw;
    } catch (...) {
        markBroken();
        throw;
    }
}

asio::awaitable<void> SessionBusClient::close() {
    // Closing wakes the bus to tidy up after us, which costs more than
    // anything else at the end of a call. Left to the next turn of the
    // loop, it no longer delays what the caller does with the answer.
    if (socket_) {
        asio::post(socket_->get_executor(), [socket = std::move(*socket_)]() mutable {
            boost::system::error_code ignored;
            socket.close(ignored);
            core::descriptorReserve().refill();
        });
        socket_.reset();
    }
    releaseSocket();  // a socket never waited on, if any
    state_ = State::Closed;
    co_return;
}

// A connection that failed (or whose call was given up) is never used
// again; its socket goes before the failure travels on.
void SessionBusClient::markBroken() {
    releaseSocket();
    if (state_ != State::Closed) state_ = State::Broken;
}

void SessionBusClient::releaseSocket() {
    if (unwatched_ >= 0) core::descriptorReserve().close(std::exchange(unwatched_, -1));
    if (!socket_) return;
    boost::system::error_code ignored;
    socket_->close(ignored);
    socket_.reset();
    core::descriptorReserve().refill();
}

int SessionBusClient::nativeHandle() { return socket_ ? socket_->native_handle() : unwatched_; }

// The socket as the loop knows it: a connected descriptor is registered
// only when the first wait needs it, after the opening line has gone out.
SessionBusClient::Socket& SessionBusClient::watched(const asio::any_io_executor& executor) {
    if (!socket_) {
        socket_.emplace(executor);
        boost::system::error_code ec;
        socket_->assign(asio::generic::stream_protocol(AF_UNIX, 0), unwatched_, ec);
        if (ec) {
            socket_.reset();
            throw SocketFailure("Waiting on the D-Bus connection failed: " + ec.message());
        }
        unwatched_ = -1;
    }
    return *socket_;
}

asio::awaitable<void> SessionBusClient::connect() {
    co_await openSocket();
    std::string begin = co_await authenticate();
    MethodCall hello{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", {}};
    // The reply names this connection on the bus; nothing here needs it.
    co_await exchange(std::move(hello), "s", std::move(begin));
    state_ = State::Ready;
}

asio::awaitable<void> SessionBusClient::openSocket() {
    auto executor = co_await asio::this_coro::executor;
    Endpoint endpoint;
    if (address_.transport == "unix") {
        const std::string* path = address_.property("path");
        const std::string* abstract = address_.property("abstract");
        if (path != nullptr)
            endpoint = unixEndpoint(*path, false, address_);
        else if (abstract != nullptr)
            endpoint = unixEndpoint(*abstract, true, address_);
        else
            throw ConnectionSetupFailure("Unable to determine D-Bus unix address path from address '" +
                                         address_.displayText() + "'");
    } else if (address_.transport == "tcp") {
        endpoint = tcpEndpoint(executor, address_);
    } else {
        throw ConnectionSetupFailure("D-Bus address transport not supported: " + address_.displayText());
    }
    // A local socket's connect() completes at once unless the bus's
    // backlog is full: try it without a round through the loop, and fall
    // back to waiting only when the system says so. The loop learns of the
    // socket when it first has to wait on it (see watched()), so that the
    // registration is no longer in the way of the first line to the bus.
    if (address_.transport == "unix") {
        const int fd = core::descriptorReserve().socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) throwConnectFailure(address_, errno);
        int rc;
        do rc = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
        while (rc != 0 && errno == EINTR);
        const int error = rc == 0 ? 0 : errno;
        if (error == 0) {
            unwatched_ = fd;
            co_return;
        }
        core::descriptorReserve().close(fd);
        if (error != EAGAIN && error != EINPROGRESS) throwConnectFailure(address_, error);
    }
    if (cancelled(co_await asio::this_coro::cancellation_state)) throw CallCancelled();
    const int fd = core::descriptorReserve().socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC,
                                                    endpoint.protocol().protocol());
    if (fd < 0) throwConnectFailure(address_, errno);
    socket_.emplace(executor);
    boost::system::error_code assigned;
    socket_->assign(endpoint.protocol(), fd, assigned);
    if (assigned) {
        socket_.reset();
        core::descriptorReserve().close(fd);
        throwConnectFailure(address_, assigned.value());
    }
    auto [ec] = co_await socket_->async_connect(endpoint, useTuple);
    if (ec && cancelled(co_await asio::this_coro::cancellation_state)) throw CallCancelled();
    if (ec) throw SocketFailure("Failed to connect to " + address_.displayText() + ": " + ec.message());
}

// Returns the BEGIN line, which goes out together with Hello.
asio::awaitable<std::string> SessionBusClient::authenticate() {
    // The process's user never changes; asked once, not once per connection.
    static const auto uid = static_cast<unsigned>(::getuid());
    AuthConversation conversation(uid);
    co_await send(conversation.opening());
    while (true) {
        std::string line = co_await readLine();
        auto step = conversation.onLine(line);
        switch (step.outcome) {
            case AuthConversation::Outcome::Continue: co_await send(step.send); break;
            case AuthConversation::Outcome::Authenticated: co_return std::move(step.send);
            case AuthConversation::Outcome::Failed:
                if (!step.send.empty()) {
                    // Best effort, and never a wait: the reason is a
                    // courtesy to the bus.
                    (void)::send(nativeHandle(), step.send.data(), step.send.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                }
                throw ConnectionClosed(step.failure);
        }
    }
}

asio::awaitable<std::vector<Value>> SessionBusClient::exchange(MethodCall call, std::string_view replySignature,
                                                               std::string prefix) {
    std::uint32_t serial = ++lastSerial_;
    co_await send(prefix + encodeMethodCall(call, serial));
    while (true) {
        Message reply = co_await readMessage();
        if (reply.replySerial != serial) continue;  // not for the waiting call
        if (reply.messageType() == MessageType::Error) throwErrorReply(reply);
        if (reply.messageType() != MessageType::MethodReturn) continue;
        if (signatureOf(reply.body) != replySignature)
            throw ReplySignatureFailure(call.interface + "." + call.member +
                                        " returned invalid values: " + debugText(reply.body));
        co_return std::move(reply.body);
    }
}

// Written directly: the kernel takes a message this small at once, and a
// completion through the loop would cost a turn of it. The loop is waited
// on only when the socket is full.
asio::awaitable<void> SessionBusClient::send(std::string bytes) {
    std::string_view rest(bytes);
    while (!rest.empty()) {
        ssize_t n = ::send(nativeHandle(), rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            rest.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            const boost::system::error_code ec(errno, boost::system::system_category());
            throwTransferFailure(ec, "Writing to", cancelled(co_await asio::this_coro::cancellation_state));
        }
        if (cancelled(co_await asio::this_coro::cancellation_state)) throw CallCancelled();
        auto [ec] = co_await watched(co_await asio::this_coro::executor).async_wait(Socket::wait_write, useTuple);
        if (ec) throwTransferFailure(ec, "Writing to", cancelled(co_await asio::this_coro::cancellation_state));
    }
}

// Asio tries the read at once unless the last one emptied the socket, and
// then waits for the bus without arming anything anew: cheaper than a
// readiness wait, which re-registers the socket each time. Reads land in a
// buffer of their own, so the inbox never grows by a zero-filled block.
asio::awaitable<void> SessionBusClient::fill(std::size_t bytes) {
    constexpr std::size_t readSize = 4096;
    if (!readBuffer_) readBuffer_ = std::make_unique_for_overwrite<char[]>(readSize);
    while (inbox_.size() < bytes) {
        if (cancelled(co_await asio::this_coro::cancellation_state)) throw CallCancelled();
        auto& socket = watched(co_await asio::this_coro::executor);
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(readBuffer_.get(), readSize), useTuple);
        inbox_.append(readBuffer_.get(), n);
        if (ec) throwTransferFailure(ec, "Reading from", cancelled(co_await asio::this_coro::cancellation_state));
    }
}

asio::awaitable<std::string> SessionBusClient::readLine() {
    std::size_t searched = 0;
    while (true) {
        auto end = inbox_.find("\r\n", searched);
        if (end != std::string::npos) {
            std::string line = inbox_.substr(0, end);
            inbox_.erase(0, end + 2);
            co_return line;
        }
        if (inbox_.size() > maxAuthLineLength)
            throw ConnectionClosed("D-Bus authentication failed: the bus sent a line longer than " +
                                   std::to_string(maxAuthLineLength) + " bytes");
        searched = inbox_.empty() ? 0 : inbox_.size() - 1;
        co_await fill(inbox_.size() + 1);
    }
}

asio::awaitable<Message> SessionBusClient::readMessage() {
    try {
        co_await fill(fixedHeaderSize);
        std::size_t size = messageSize(std::string_view(inbox_).substr(0, fixedHeaderSize));
        co_await fill(size);
        Message m = decodeMessage(std::string_view(inbox_).substr(0, size));
        inbox_.erase(0, size);
        co_return m;
    } catch (const MalformedMessage& e) {
        throw ConnectionClosed("Cannot read a message from the bus: " + e.text());
    }
}

}  // namespace userserver::dbus
