#pragma once
// A session-bus client on the Asio loop: one connection, opened at the
// first call (socket, EXTERNAL authentication, Hello), used for calls in
// sequence, closed explicitly or by the destructor.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include "core/failure.hpp"
#include "dbus/address.hpp"
#include "dbus/errors.hpp"
#include "dbus/message.hpp"

namespace userserver::dbus {

struct MethodCall {
    std::string destination;
    std::string path;
    std::string interface;
    std::string member;
    std::vector<Value> args;
};

// The message for a call: little-endian, no flags, fields PATH, INTERFACE,
// MEMBER, DESTINATION and (with arguments) SIGNATURE.
std::string encodeMethodCall(const MethodCall& call, std::uint32_t serial);

// The failure an error reply stands for: DBusError for the
// "org.freedesktop.DBus.Error." family, ForeignErrorReply otherwise.
[[noreturn]] void throwErrorReply(const Message& reply);

class SessionBusClient {
public:
    explicit SessionBusClient(BusAddress address);
    SessionBusClient(SessionBusClient&&) = default;
    ~SessionBusClient();

    // The client for the session bus of this process's environment. Reads
    // and parses the address only; throws core::FormatError.
    static SessionBusClient fromEnvironment();

    // Calls a method and waits for its reply; connects first when this is
    // the first call. Completes with the returned values, whose signature
    // must be `replySignature`. Calls are made one after the other. A
    // terminal cancellation gives the call up and closes the connection at
    // once (CallCancelled); without one the call waits as long as the bus.
    boost::asio::awaitable<std::vector<Value>> call(MethodCall call, std::string replySignature);

    // Ends the connection: the client is unusable at once, and the socket
    // is closed on the next turn of the loop. Nothing to do when the client
    // never connected.
    boost::asio::awaitable<void> close();

    const BusAddress& address() const { return address_; }

private:
    enum class State { Created, Ready, Broken, Closed };
    using Socket = boost::asio::generic::stream_protocol::socket;

    boost::asio::awaitable<void> connect();
    boost::asio::awaitable<void> openSocket();
    boost::asio::awaitable<std::string> authenticate();
    boost::asio::awaitable<std::vector<Value>> exchange(MethodCall call, std::string_view replySignature,
                                                        std::string prefix);
    boost::asio::awaitable<void> send(std::string bytes);
    boost::asio::awaitable<void> fill(std::size_t bytes);
    boost::asio::awaitable<std::string> readLine();
    boost::asio::awaitable<Message> readMessage();
    void releaseSocket();
    void markBroken();
    int nativeHandle();
    Socket& watched(const boost::asio::any_io_executor& executor);

    BusAddress address_;
    State state_ = State::Created;
    std::optional<Socket> socket_;
    int unwatched_ = -1;  // connected, not yet registered with the loop
    std::string inbox_;   // bytes received and not yet used
    // Where reads land before they join the inbox; made on the first read.
    std::unique_ptr<char[]> readBuffer_;
    std::uint32_t lastSerial_ = 0;
    bool calling_ = false;
};

}  // namespace userserver::dbus
