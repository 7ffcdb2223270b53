#include "dbus/message.hpp"

#include <bit>
#include <charconv>
#include <cstring>

#include "dbus/signature.hpp"
#include "text/utf8.hpp"

namespace userserver::dbus {

namespace {

constexpr std::size_t maxArrayBytes = std::size_t{1} << 26;
constexpr int maxTotalDepth = 64;  // containers and variants together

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

class Reader {
public:
    Reader(std::string_view bytes, bool bigEndian)
        : bytes_(bytes), end_(bytes.size()), swap_(bigEndian != (std::endian::native == std::endian::big)) {}

    std::size_t pos() const { return pos_; }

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
            case 's':
            case 'o': {
                auto length = fixed<std::uint32_t>();
                std::string text = terminated(length);
                if (!text::utf8::isValid(text)) malformed("string is not valid UTF-8");
                if (code == 'o' && !isValidObjectPath(text)) malformed("invalid object path");
                return {std::string(1, code), std::move(text)};
            }
            case 'g': return {"g", signature()};
            case 'v': {
                if (depth + 1 > maxTotalDepth) malformed("values nested too deeply");
                std::string inner = signature();
                if (!isSingleCompleteType(inner)) malformed("variant signature is not one complete type");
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
                for (auto fieldType : innerTypes(type)) fields.push_back(value(fieldType, depth + 1));
                return {std::string(type), std::move(fields)};
            }
            default: malformed("unknown type code");
        }
    }

    void expectEnd() {
        if (pos_ != end_) malformed("trailing bytes after the body");
    }

private:
    void need(std::size_t n) {
        if (end_ - pos_ < n) malformed("value runs past its end");
    }

    // `length` bytes, then a NUL; none of the bytes may be NUL.
    std::string terminated(std::size_t length) {
        if (length >= end_ - pos_) malformed("string runs past its end");
        std::string_view text = bytes_.substr(pos_, length);
        if (bytes_[pos_ + length] != '\0') malformed("string without terminating NUL");
        if (text.find('\0') != std::string_view::npos) malformed("string with an inner NUL");
        pos_ += length + 1;
        return std::string(text);
    }

    std::string signature() {
        auto length = fixed<std::uint8_t>();
        std::string sig = terminated(length);
        if (!isValidSignature(sig)) malformed("invalid signature");
        return sig;
    }

    Value array(std::string_view type, int depth) {
        if (depth + 1 > maxTotalDepth) malformed("values nested too deeply");
        auto length = fixed<std::uint32_t>();
        if (length > maxArrayBytes) malformed("array longer than 64 MiB");
        std::string_view elementType = type.substr(1);
        align(alignmentOf(elementType[0]));
        need(length);
        std::size_t outerEnd = end_;
        end_ = pos_ + length;
        Value::List items;
        while (pos_ < end_) items.push_back(value(elementType, depth + 1));
        end_ = outerEnd;
        return {std::string(type), std::move(items)};
    }

    std::string_view bytes_;
    std::size_t pos_ = 0;
    std::size_t end_;
    bool swap_;
};

class Writer {
public:
    explicit Writer(bool bigEndian) : swap_(bigEndian != (std::endian::native == std::endian::big)) {}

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
            case 'o': {
                const auto& s = std::get<std::string>(v.data);
                fixed(static_cast<std::uint32_t>(s.size()));
                out_ += s;
                out_.push_back('\0');
                break;
            }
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

    void signature(const std::string& sig) {
        out_.push_back(static_cast<char>(sig.size()));
        out_ += sig;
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

}  // namespace

std::string encodeMessage(const Message& message) {
    bool big = message.byteOrder == 'B';
    Writer w(big);
    w.fixed<std::uint8_t>(big ? 'B' : 'l');
    w.fixed<std::uint8_t>(message.type);
    w.fixed<std::uint8_t>(message.flags);
    w.fixed<std::uint8_t>(1);
    w.fixed<std::uint32_t>(0);  // body length, patched below
    w.fixed<std::uint32_t>(message.serial);

    Value::List fields;
    auto add = [&](std::uint8_t code, Value v) {
        fields.push_back(Value::structure({Value{"y", code}, Value::variant(std::move(v))}));
    };
    if (message.path) add(fieldPath, Value::objectPath(*message.path));
    if (message.interface) add(fieldInterface, Value::string(*message.interface));
    if (message.member) add(fieldMember, Value::string(*message.member));
    if (message.errorName) add(fieldErrorName, Value::string(*message.errorName));
    if (message.replySerial) add(fieldReplySerial, Value::uint32(*message.replySerial));
    if (message.destination) add(fieldDestination, Value::string(*message.destination));
    if (message.sender) add(fieldSender, Value::string(*message.sender));
    if (!message.body.empty()) add(fieldSignature, Value::signatureValue(signatureOf(message.body)));
    if (message.unixFds) add(fieldUnixFds, Value::uint32(*message.unixFds));
    w.value(Value::array("(yv)", std::move(fields)));
    w.align(8);

    std::size_t bodyStart = w.bytes().size();
    for (const auto& v : message.body) w.value(v);
    w.patch(4, static_cast<std::uint32_t>(w.bytes().size() - bodyStart));
    return std::move(w.bytes());
}

std::size_t messageSize(std::string_view fixedHeader, std::size_t limit) {
    if (fixedHeader.size() < fixedHeaderSize) malformed("header shorter than 16 bytes");
    bool big = bigEndianFlag(fixedHeader[0]);
    if (fixedHeader[3] != 1) malformed("unsupported protocol version");
    std::uint64_t bodyLength = readUint32At(fixedHeader, 4, big);
    std::uint64_t fieldsLength = readUint32At(fixedHeader, 12, big);
    if (fieldsLength > maxArrayBytes) malformed("header field array longer than 64 MiB");
    std::uint64_t headerLength = (fixedHeaderSize + fieldsLength + 7) / 8 * 8;
    std::uint64_t total = headerLength + bodyLength;
    if (total > protocolMessageLimit || total > limit)
        malformed("message of " + std::to_string(total) + " bytes exceeds the limit of " +
                  std::to_string(std::min(limit, protocolMessageLimit)) + " bytes");
    return static_cast<std::size_t>(total);
}

Message decodeMessage(std::string_view bytes, std::size_t limit) {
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

    Value fields = r.value("a(yv)", 0);
    std::optional<std::string> signature;
    std::uint32_t seen = 0;
    for (const auto& field : fields.items()) {
        auto code = std::get<std::uint8_t>(field.items()[0].data);
        const Value& v = field.items()[1].items()[0];
        if (code == 0) malformed("header field code 0");
        if (code > fieldUnixFds) continue;  // unknown fields are ignored
        if (seen & (1u << code)) malformed("header field " + std::to_string(code) + " appears twice");
        seen |= 1u << code;
        static constexpr char expected[] = {0, 'o', 's', 's', 's', 'u', 's', 's', 'g', 'u'};
        if (v.signature.size() != 1 || v.signature[0] != expected[code])
            malformed("header field " + std::to_string(code) + " of type " + v.signature);
        switch (code) {
            case fieldPath: m.path = std::get<std::string>(v.data); break;
            case fieldInterface: m.interface = std::get<std::string>(v.data); break;
            case fieldMember: m.member = std::get<std::string>(v.data); break;
            case fieldErrorName: m.errorName = std::get<std::string>(v.data); break;
            case fieldReplySerial: m.replySerial = std::get<std::uint32_t>(v.data); break;
            case fieldDestination: m.destination = std::get<std::string>(v.data); break;
            case fieldSender: m.sender = std::get<std::string>(v.data); break;
            case fieldSignature: signature = std::get<std::string>(v.data); break;
            case fieldUnixFds: m.unixFds = std::get<std::uint32_t>(v.data); break;
        }
    }
    r.align(8);

    const std::string bodySignature = signature.value_or("");
    for (auto type : splitSignature(bodySignature)) m.body.push_back(r.value(type, 0));
    r.expectEnd();
    return m;
}

}  // namespace userserver::dbus
