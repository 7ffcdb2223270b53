#include "dbus/message.hpp"

#include <bit>
#include <charconv>
#include <cstring>

#include "dbus/signature.hpp"
#include "dbus/wire.hpp"
#include "text/utf8.hpp"

namespace userserver::dbus {

namespace {

using wire::malformed;
using wire::maxArrayBytes;
using wire::maxTotalDepth;
using wire::Reader;
using wire::Writer;

// In decodeMessage these values index the table of expected types and pick the bits of `seen`. The
// highest one also marks where unknown fields begin, so a new code needs an entry in that table
// and a case in the switch there.
enum FieldCode : std::uint8_t {
    fieldPath = 1,
    fieldInterface = 2,
    fieldMember = 3,
    fieldErrorName = 4,
    fieldReplySerial = 5,
    fieldDestination = 6,
    fieldSender = 7,
    fieldSignature = 8,
    fieldUnixFds = 9,
};

// Builds the number from its most significant byte down, so the host's byte order plays no part.
// Little-endian bytes 10 01 00 00 (hex) give 0x110 = 272. The caller makes sure that four bytes
// exist at `at`.
std::uint32_t readUint32At(std::string_view bytes, std::size_t at, bool big) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        auto b = static_cast<std::uint8_t>(bytes[at + (big ? i : 3 - i)]);
        v = (v << 8) | b;
    }
    return v;
}

bool bigEndianFlag(char flag) {
    if (flag == 'l') return false;
    if (flag == 'B') return true;
    malformed("unknown byte order");
}

// Shared by both overloads, whose headers may hold their texts as different types. The fixed part
// puts the body length at offset 4, the serial at 8 and the field length at 12, with the fields
// from 16; the two patch calls rely on these offsets. Any byteOrder other than 'B' is written as
// little-endian.
template <class Text>
std::string encodeWithHeader(const BasicHeader<Text>& header, const std::vector<Value>& body) {
    bool big = header.byteOrder == 'B';
    Writer w(big, 256);
    w.fixed<std::uint8_t>(big ? 'B' : 'l');
    w.fixed<std::uint8_t>(header.type);
    w.fixed<std::uint8_t>(header.flags);
    w.fixed<std::uint8_t>(1);
    w.fixed<std::uint32_t>(0);  // body length, patched below
    w.fixed<std::uint32_t>(header.serial);

    // The header fields, an a(yv), written in place.
    w.fixed<std::uint32_t>(0);  // their length, patched below
    const std::size_t fieldsStart = w.bytes().size();
    // Starts one (yv) struct: alignment to 8, the code and the variant's signature. The caller
    // must write the value of that type straight after it.
    auto field = [&w](FieldCode code, std::string_view type) {
        w.align(8);
        w.fixed<std::uint8_t>(code);
        w.signature(type);
    };
    auto textField = [&](FieldCode code, std::string_view type, const std::optional<Text>& value) {
        if (!value) return;
        field(code, type);
        w.string(*value);
    };
    auto numberField = [&](FieldCode code, const std::optional<std::uint32_t>& value) {
        if (!value) return;
        field(code, "u");
        w.fixed(*value);
    };
    textField(fieldPath, "o", header.path);
    textField(fieldInterface, "s", header.interface);
    textField(fieldMember, "s", header.member);
    textField(fieldErrorName, "s", header.errorName);
    numberField(fieldReplySerial, header.replySerial);
    textField(fieldDestination, "s", header.destination);
    textField(fieldSender, "s", header.sender);
    // A message without a body carries no signature field; decodeMessage then keeps an empty
    // signature and reads no values.
    if (!body.empty()) {
        field(fieldSignature, "g");
        w.signature(signatureOf(body));
    }
    numberField(fieldUnixFds, header.unixFds);
    // Must come before the align below, because the field length excludes the final padding. With
    // 61 bytes of fields the header ends at 77, the length says 61 and the body starts at 80.
    w.patch(12, static_cast<std::uint32_t>(w.bytes().size() - fieldsStart));
    w.align(8);

    std::size_t bodyStart = w.bytes().size();
    for (const auto& v : body) w.value(v);
    w.patch(4, static_cast<std::uint32_t>(w.bytes().size() - bodyStart));
    return std::move(w.bytes());
}

}  // namespace

std::string encodeMessage(const HeaderView& header, const std::vector<Value>& body) {
    return encodeWithHeader(header, body);
}

std::string encodeMessage(const Message& message) { return encodeWithHeader(message, message.body); }

// Gives the full length of a message from its first 16 bytes, so a receiver can learn how much to
// read and refuse an oversized message before the rest arrives. Bytes after the first 16 are not
// looked at.
std::size_t messageSize(std::string_view fixedHeader, std::size_t limit) {
    if (fixedHeader.size() < fixedHeaderSize) malformed("header shorter than 16 bytes");
    bool big = bigEndianFlag(fixedHeader[0]);
    if (fixedHeader[3] != 1) malformed("unsupported protocol version");
    // Held in 64 bits so that the sums below cannot overflow, whatever the two 32-bit lengths say.
    std::uint64_t bodyLength = readUint32At(fixedHeader, 4, big);
    std::uint64_t fieldsLength = readUint32At(fixedHeader, 12, big);
    if (fieldsLength > maxArrayBytes) malformed("header field array longer than 64 MiB");
    // Rounds the header up to a multiple of 8, where the body begins: 61 bytes of fields give 84 /
    // 8 * 8 = 80.
    std::uint64_t headerLength = (fixedHeaderSize + fieldsLength + 7) / 8 * 8;
    std::uint64_t total = headerLength + bodyLength;
    if (total > protocolMessageLimit || total > limit)
        malformed("message of " + std::to_string(total) + " bytes exceeds the limit of " +
                  std::to_string(std::min(limit, protocolMessageLimit)) + " bytes");
    return static_cast<std::size_t>(total);
}

Message decodeMessage(std::string_view bytes, std::size_t limit) {
    // Refuses both truncated input and extra bytes, and vouches for the byte order and version,
    // which is why the reads below skip them.
    if (messageSize(bytes, limit) != bytes.size()) malformed("length does not match the header");
    Message m;
    m.byteOrder = bytes[0];
    Reader r(bytes, m.byteOrder == 'B');
    r.fixed<std::uint8_t>();
    m.type = r.fixed<std::uint8_t>();
    m.flags = r.fixed<std::uint8_t>();
    r.fixed<std::uint8_t>();
    r.fixed<std::uint32_t>();  // body length, checked by messageSize
    m.serial = r.fixed<std::uint32_t>();
    if (m.type == 0) malformed("message type 0");
    if (m.serial == 0) malformed("serial 0");

    // The header fields, an a(yv), read in place: the known ones straight
    // into the message, the others checked like any value and dropped.
    std::string_view signature;
    // One bit per known field code, to catch duplicates; repeated unknown fields pass.
    std::uint32_t seen = 0;
    r.eachElement(8, [&] {
        // Does nothing for the first field, which eachElement has already aligned, but skips the
        // padding between one struct and the next.
        r.align(8);
        auto code = r.fixed<std::uint8_t>();
        std::string_view type = r.variantSignature();
        if (code == 0) malformed("header field code 0");
        if (code > fieldUnixFds) {  // unknown fields are ignored
            // Depth 3 accounts for the array, the struct and the variant around this value. It has
            // to be read even though it is dropped, since only that moves the cursor to the next
            // field.
            r.value(type, 3);
            return;
        }
        if (seen & (1u << code)) malformed("header field " + std::to_string(code) + " appears twice");
        seen |= 1u << code;
        // Indexed by field code; entry 0 is a filler, as code 0 has been refused above. The switch
        // below reads by code alone, so the type on the wire must match first.
        static constexpr char expected[] = {0, 'o', 's', 's', 's', 'u', 's', 's', 'g', 'u'};
        if (type.size() != 1 || type[0] != expected[code])
            malformed("header field " + std::to_string(code) + " of type " + std::string(type));
        switch (code) {
            case fieldPath: m.path = std::string(r.string('o')); break;
            case fieldInterface: m.interface = std::string(r.string('s')); break;
            case fieldMember: m.member = std::string(r.string('s')); break;
            case fieldErrorName: m.errorName = std::string(r.string('s')); break;
            case fieldReplySerial: m.replySerial = r.fixed<std::uint32_t>(); break;
            case fieldDestination: m.destination = std::string(r.string('s')); break;
            case fieldSender: m.sender = std::string(r.string('s')); break;
            case fieldSignature: signature = r.signature(); break;
            case fieldUnixFds: m.unixFds = r.fixed<std::uint32_t>(); break;
        }
    });
    r.align(8);

    r.valuesOf(signature, 0, m.body);
    // Rejects a body longer than its signature describes, including any body bytes that come
    // without a signature field.
    r.expectEnd();
    return m;
}

}  // namespace userserver::dbus
