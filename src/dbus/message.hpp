#pragma once
// D-Bus values and messages on the wire: the marshaller for what the client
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
#include <variant>
#include <vector>

#include "core/failure.hpp"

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

// One value with its complete D-Bus type. The signature decides which
// alternative `data` holds: b bool, y n q i u x t by their C++ width, h as
// uint32 (the descriptor index), d double, s o g std::string, and a ( {
// and v a List (array elements, struct fields, key and value, the one
// contained value).
struct Value {
    using List = std::vector<Value>;
    using Data = std::variant<bool, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
                              std::int64_t, std::uint64_t, double, std::string, List>;

    std::string signature;
    Data data;

    static Value boolean(bool b) { return {"b", b}; }
    static Value uint32(std::uint32_t n) { return {"u", n}; }
    static Value int32(std::int32_t n) { return {"i", n}; }
    static Value string(std::string s) { return {"s", std::move(s)}; }
    static Value objectPath(std::string s) { return {"o", std::move(s)}; }
    static Value signatureValue(std::string s) { return {"g", std::move(s)}; }
    // An array of elements of the given single complete type.
    static Value array(const std::string& elementSignature, List items) {
        return {"a" + elementSignature, std::move(items)};
    }
    static Value structure(List fields);
    static Value dictEntry(Value key, Value value);
    static Value variant(Value inner) { return {"v", List{std::move(inner)}}; }

    const List& items() const { return std::get<List>(data); }

    bool operator==(const Value&) const = default;
};

enum class MessageType : std::uint8_t { Invalid = 0, MethodCall = 1, MethodReturn = 2, Error = 3, Signal = 4 };

struct Message {
    char byteOrder = 'l';  // 'l' little-endian, 'B' big-endian
    std::uint8_t type = 0;  // a MessageType; unknown types stay as read
    std::uint8_t flags = 0;
    std::uint32_t serial = 0;
    std::optional<std::string> path;
    std::optional<std::string> interface;
    std::optional<std::string> member;
    std::optional<std::string> errorName;
    std::optional<std::uint32_t> replySerial;
    std::optional<std::string> destination;
    std::optional<std::string> sender;
    std::optional<std::uint32_t> unixFds;
    std::vector<Value> body;

    MessageType messageType() const { return static_cast<MessageType>(type); }
};

// The wire form of a message. Header fields go out in the order PATH,
// INTERFACE, MEMBER, ERROR_NAME, REPLY_SERIAL, DESTINATION, SENDER,
// SIGNATURE, UNIX_FDS (each only when set); SIGNATURE only when the body
// holds a value. Honours byteOrder; the client always sends 'l'.
std::string encodeMessage(const Message& message);

// The total size of the message whose first fixedHeaderSize bytes are
// given, after checking byte order, version, lengths and the limit.
std::size_t messageSize(std::string_view fixedHeader, std::size_t limit = acceptedMessageLimit);

// Decodes exactly one whole message. Throws MalformedMessage.
Message decodeMessage(std::string_view bytes, std::size_t limit = acceptedMessageLimit);

// Concatenated signatures of the values.
std::string signatureOf(const std::vector<Value>& values);

bool isValidSignature(std::string_view signature);
bool isValidObjectPath(std::string_view path);
bool isValidUtf8(std::string_view bytes);

// The plain form used in error texts: a string as its characters, numbers
// in decimal, booleans as true or false; containers as [..], (..), {k: v}.
std::string plainText(const Value& value);

// A typed notation for diagnostics: [s: "text", u: 7, as: ["a"], v: <i: 1>].
std::string debugText(const std::vector<Value>& values);

// The text form of an error reply: the name; with one value "name: value";
// with several "name: (v1, v2)".
std::string errorReplyText(std::string_view errorName, const std::vector<Value>& values);

}  // namespace userserver::dbus
