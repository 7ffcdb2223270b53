#pragma once
// D-Bus messages on the wire: the marshaller for what the client
// sends and the decoder for what the bus sends back. Pure functions, no I/O,
// so the decoder can be fuzzed and tested on bytes alone.
//
// Everything the decoder reads comes from another process and is checked
// before use: lengths against what is left and against the size cap,
// alignment padding (must be zero), nesting depth, booleans, strings (valid
// UTF-8, NUL-terminated, no inner NUL), object paths and signatures.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "dbus/signature.hpp"
#include "dbus/value.hpp"
// The message's users render its values too.
#include "dbus/value_text.hpp"

namespace userserver::dbus {

// The largest message the protocol allows.
inline constexpr std::size_t protocolMessageLimit = std::size_t{1} << 27;

// The largest message this client accepts. A reply to Notify or Hello is a
// few dozen bytes; anything near this size is not a reply to us, and each
// decoded value costs far more memory than its wire form.
inline constexpr std::size_t acceptedMessageLimit = std::size_t{256} << 10;

inline constexpr std::size_t fixedHeaderSize = 16;

// Bytes from the bus that do not form a valid message.
class MalformedMessage : public core::Failure {
public:
    using Failure::Failure;
};

enum class MessageType : std::uint8_t { Invalid = 0, MethodCall = 1, MethodReturn = 2, Error = 3, Signal = 4 };

// A message's header: its texts owned in a decoded Message, borrowed in
// the header of a message to send.
template <class Text>
struct BasicHeader {
    char byteOrder = 'l';   // 'l' little-endian, 'B' big-endian
    std::uint8_t type = 0;  // a MessageType; unknown types stay as read
    std::uint8_t flags = 0;
    std::uint32_t serial = 0;
    std::optional<Text> path;
    std::optional<Text> interface;
    std::optional<Text> member;
    std::optional<Text> errorName;
    std::optional<std::uint32_t> replySerial;
    std::optional<Text> destination;
    std::optional<Text> sender;
    std::optional<std::uint32_t> unixFds;
};

struct Message : BasicHeader<std::string> {
    std::vector<Value> body;

    MessageType messageType() const { return static_cast<MessageType>(type); }
};

using HeaderView = BasicHeader<std::string_view>;

// The wire form of a message. Header fields go out in the order PATH,
// INTERFACE, MEMBER, ERROR_NAME, REPLY_SERIAL, DESTINATION, SENDER,
// SIGNATURE, UNIX_FDS (each only when set); SIGNATURE only when the body
// holds a value. Honours byteOrder; the client always sends 'l'.
std::string encodeMessage(const HeaderView& header, const std::vector<Value>& body);
std::string encodeMessage(const Message& message);

// The total size of the message whose first fixedHeaderSize bytes are
// given, after checking byte order, version, lengths and the limit.
std::size_t messageSize(std::string_view fixedHeader, std::size_t limit = acceptedMessageLimit);

// Decodes exactly one whole message. Throws MalformedMessage.
Message decodeMessage(std::string_view bytes, std::size_t limit = acceptedMessageLimit);

}  // namespace userserver::dbus
