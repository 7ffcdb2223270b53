/*
 * Encodes D-Bus messages to bytes and decodes them back, in either byte order. Both encodeMessage
 * overloads go through encodeWithHeader, where a Writer appends header, fields and body to one
 * string and fills in the lengths once they are known. Decoding begins with messageSize, which
 * needs only the first 16 bytes to tell how long the message is; decodeMessage then requires
 * exactly that many bytes and walks them with a Reader. Alignment on both sides counts from the
 * first byte of the message, so one Reader or Writer serves one whole message. Input that breaks a
 * rule ends in MalformedMessage, thrown through malformed.
 */
#include "dbus/message.hpp"

#include <bit>
#include <charconv>
#include <cstring>

#include "dbus/signature.hpp"
#include "text/utf8.hpp"

namespace userserver::dbus {

namespace {

// 67108864 bytes. Applies to each array read and, in messageSize, to the header field array.
constexpr std::size_t maxArrayBytes = std::size_t{1} << 26;
constexpr int maxTotalDepth = 64;  // containers and variants together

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

[[noreturn]] void malformed(const std::string& why) { throw MalformedMessage("Malformed D-Bus message: " + why); }

// A cursor over one message. pos_ never passes end_, and each read checks against end_, which
// eachElement pulls in to the end of the current array so that its elements cannot read beyond it.
class Reader {
public:
    Reader(std::string_view bytes, bool bigEndian)
        : bytes_(bytes), end_(bytes.size()), swap_(bigEndian != (std::endian::native == std::endian::big)) {}

    std::size_t pos() const { return pos_; }

    // Skips to the next multiple of n and insists that the skipped bytes are zero. At position 13
    // with n = 8 the pad is (8 - 5) % 8 = 3; at 16 the outer modulo turns 8 into 0.
    void align(std::size_t n) {
        std::size_t pad = (n - pos_ % n) % n;
        need(pad);
        for (std::size_t i = 0; i < pad; ++i)
            if (bytes_[pos_ + i] != '\0') malformed("non-zero alignment padding");
        pos_ += pad;
    }

    template <class T>
    T fixed() {
        align(sizeof(T));
        need(sizeof(T));
        T v;
        // Copied rather than cast, because the buffer itself may start at an address that does not
        // suit T.
        std::memcpy(&v, bytes_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        if (swap_ && sizeof(T) > 1) {
            unsigned char b[sizeof(T)];
            std::memcpy(b, &v, sizeof(T));
            for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
            std::memcpy(&v, b, sizeof(T));
        }
        return v;
    }

    // Reads one value of `type`, which must be one complete, already validated type. `depth`
    // counts the containers and variants around the value: the 64th nested level is still
    // accepted, the 65th is refused.
    Value value(std::string_view type, int depth) {
        char code = type[0];
        switch (code) {
            case 'y': return {"y", fixed<std::uint8_t>()};
            case 'b': {
                auto v = fixed<std::uint32_t>();
                if (v > 1) malformed("boolean other than 0 or 1");
                return {"b", v == 1};
            }
            case 'n': return {"n", fixed<std::int16_t>()};
            case 'q': return {"q", fixed<std::uint16_t>()};
            case 'i': return {"i", fixed<std::int32_t>()};
            case 'u': return {"u", fixed<std::uint32_t>()};
            case 'h': return {"h", fixed<std::uint32_t>()};
            case 'x': return {"x", fixed<std::int64_t>()};
            case 't': return {"t", fixed<std::uint64_t>()};
            case 'd': return {"d", fixed<double>()};
            // The view points into the message bytes; the copy lets the value outlive them.
            case 's': return {"s", std::string(string(code))};
            case 'o': return {"o", std::string(string(code))};
            case 'g': return {"g", std::string(signature())};
            case 'v': {
                // A variant brings its own signature, so the outer signature does not show how
                // deep the nesting goes. Counting across variants is what bounds the recursion.
                if (depth + 1 > maxTotalDepth) malformed("values nested too deeply");
                std::string_view inner = variantSignature();
                Value::List items;
                items.push_back(value(inner, depth + 1));
                return {"v", std::move(items)};
            }
            case 'a': return array(type, depth);
            case '(':
            case '{': {
                if (depth + 1 > maxTotalDepth) malformed("values nested too deeply");
                align(8);
                Value::List fields;
                // Drops the outer brackets: for "(su)" the members are read as "su".
                valuesOf(type.substr(1, type.size() - 2), depth + 1, fields);
                return {std::string(type), std::move(fields)};
            }
            default: malformed("unknown type code");
        }
    }

    // One value of each complete type in `types`, a signature checked whole
    // before any value is read.
    void valuesOf(std::string_view types, int depth, Value::List& into) {
        // For "sa{sv}u" the rounds take "s", "a{sv}" and "u". An empty signature reads nothing.
        while (!types.empty()) {
            std::size_t length = leadingTypeLength(types);
            if (length == 0) malformed("invalid signature");
            into.push_back(value(types.substr(0, length), depth));
            types.remove_prefix(length);
        }
    }

    void expectEnd() {
        if (pos_ != end_) malformed("trailing bytes after the body");
    }

    // A string ('s') or object path ('o'), checked; a view of the bytes.
    std::string_view string(char code) {
        auto length = fixed<std::uint32_t>();
        std::string_view chars = terminated(length);
        if (!text::utf8::isValid(chars)) malformed("string is not valid UTF-8");
        if (code == 'o' && !isValidObjectPath(chars)) malformed("invalid object path");
        return chars;
    }

    std::string_view signature() {
        // Unlike a string, a signature has a one-byte length, so it needs no alignment and holds
        // at most 255 characters.
        auto length = fixed<std::uint8_t>();
        std::string_view sig = terminated(length);
        if (!isValidSignature(sig)) malformed("invalid signature");
        return sig;
    }

    std::string_view variantSignature() {
        std::string_view sig = signature();
        if (!isSingleCompleteType(sig)) malformed("variant signature is not one complete type");
        return sig;
    }

    // An array: its length, then elements aligned to `alignment`, each
    // read by `element` until the length is used up.
    template <class Element>
    void eachElement(std::size_t alignment, Element&& element) {
        auto length = fixed<std::uint32_t>();
        if (length > maxArrayBytes) malformed("array longer than 64 MiB");
        // The padding before the first element is not part of the length, and it is present even
        // when the array is empty.
        align(alignment);
        need(length);
        const std::size_t outerEnd = end_;
        // With the end pulled in, elements must fill the length exactly: for "au" a length of 8
        // gives two numbers, while 6 fails on the second, which finds only 2 bytes left.
        end_ = pos_ + length;
        while (pos_ < end_) element();
        end_ = outerEnd;
    }

private:
    void need(std::size_t n) {
        // Compares by subtraction, since pos_ + n could wrap around for a large n; the difference
        // cannot, as pos_ stays at or below end_.
        if (end_ - pos_ < n) malformed("value runs past its end");
    }

    // `length` bytes, then a NUL; none of the bytes may be NUL.
    std::string_view terminated(std::size_t length) {
        // Equality is refused too, because the NUL needs one more byte: with 5 bytes left the
        // longest string has 4.
        if (length >= end_ - pos_) malformed("string runs past its end");
        std::string_view chars = bytes_.substr(pos_, length);
        if (bytes_[pos_ + length] != '\0') malformed("string without terminating NUL");
        if (chars.find('\0') != std::string_view::npos) malformed("string with an inner NUL");
        pos_ += length + 1;
        return chars;
    }

    Value array(std::string_view type, int depth) {
        if (depth + 1 > maxTotalDepth) malformed("values nested too deeply");
        std::string_view elementType = type.substr(1);
        Value::List items;
        eachElement(alignmentOf(elementType[0]), [&] { items.push_back(value(elementType, depth + 1)); });
        return {std::string(type), std::move(items)};
    }

    std::string_view bytes_;
    std::size_t pos_ = 0;
    std::size_t end_;
    bool swap_;
};

// Appends values to a growing string. Lengths that are known only later are written as zero and
// patched, which keeps encoding to a single pass.
class Writer {
public:
    Writer(bool bigEndian, std::size_t expectedSize) : swap_(bigEndian != (std::endian::native == std::endian::big)) {
        out_.reserve(expectedSize);
    }

    std::string& bytes() { return out_; }

    void align(std::size_t n) {
        while (out_.size() % n != 0) out_.push_back('\0');
    }

    template <class T>
    void fixed(T v) {
        align(sizeof(T));
        out_.append(sizeof(T), '\0');
        put(out_.size() - sizeof(T), v);
    }

    // Overwrites a length written earlier as a placeholder.
    void patch(std::size_t at, std::uint32_t v) { put(at, v); }

    // The first letter of the signature decides which alternative of `data` is read, so the two
    // must agree; std::get throws std::bad_variant_access when they don't.
    void value(const Value& v) {
        switch (v.signature[0]) {
            case 'y': fixed(std::get<std::uint8_t>(v.data)); break;
            case 'b': fixed<std::uint32_t>(std::get<bool>(v.data) ? 1 : 0); break;
            case 'n': fixed(std::get<std::int16_t>(v.data)); break;
            case 'q': fixed(std::get<std::uint16_t>(v.data)); break;
            case 'i': fixed(std::get<std::int32_t>(v.data)); break;
            case 'u':
            case 'h': fixed(std::get<std::uint32_t>(v.data)); break;
            case 'x': fixed(std::get<std::int64_t>(v.data)); break;
            case 't': fixed(std::get<std::uint64_t>(v.data)); break;
            case 'd': fixed(std::get<double>(v.data)); break;
            case 's':
            case 'o': string(std::get<std::string>(v.data)); break;
            case 'g': signature(std::get<std::string>(v.data)); break;
            case 'v': {
                const Value& inner = v.items().at(0);
                signature(inner.signature);
                value(inner);
                break;
            }
            case 'a': {
                fixed<std::uint32_t>(0);
                std::size_t lengthAt = out_.size() - 4;
                align(alignmentOf(v.signature[1]));
                // Taken after the padding, which the length must leave out. With the length at
                // bytes 16 to 19 and elements aligned to 8, counting starts at 24, matching
                // eachElement.
                std::size_t start = out_.size();
                for (const auto& item : v.items()) value(item);
                patch(lengthAt, static_cast<std::uint32_t>(out_.size() - start));
                break;
            }
            case '(':
            case '{':
                align(8);
                for (const auto& field : v.items()) value(field);
                break;
        }
    }

    void signature(std::string_view sig) {
        out_.push_back(static_cast<char>(sig.size()));
        out_ += sig;
        out_.push_back('\0');
    }

    void string(std::string_view s) {
        fixed(static_cast<std::uint32_t>(s.size()));
        out_ += s;
        out_.push_back('\0');
    }

private:
    template <class T>
    void put(std::size_t at, T v) {
        unsigned char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        if (swap_)
            for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
        std::memcpy(out_.data() + at, b, sizeof(T));
    }

    std::string out_;
    bool swap_;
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
