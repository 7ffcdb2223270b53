#pragma once
// The reading and writing of values in the bus's wire format, with every
// length, alignment and nesting depth checked before a byte is read. Only
// the message codec (message.cpp) uses it.

#include <bit>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "dbus/message.hpp"
#include "dbus/signature.hpp"
#include "text/utf8.hpp"

namespace userserver::dbus::wire {

constexpr std::size_t maxArrayBytes = std::size_t{1} << 26;
constexpr int maxTotalDepth = 64;  // containers and variants together

[[noreturn]] inline void malformed(const std::string& why) {
    throw MalformedMessage("Malformed D-Bus message: " + why);
}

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
            case 's': return {"s", std::string(string(code))};
            case 'o': return {"o", std::string(string(code))};
            case 'g': return {"g", std::string(signature())};
            case 'v': {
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
                valuesOf(type.substr(1, type.size() - 2), depth + 1, fields);
                return {std::string(type), std::move(fields)};
            }
            default: malformed("unknown type code");
        }
    }

    // One value of each complete type in `types`, a signature checked whole
    // before any value is read.
    void valuesOf(std::string_view types, int depth, Value::List& into) {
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
        align(alignment);
        need(length);
        const std::size_t outerEnd = end_;
        end_ = pos_ + length;
        while (pos_ < end_) element();
        end_ = outerEnd;
    }

private:
    void need(std::size_t n) {
        if (end_ - pos_ < n) malformed("value runs past its end");
    }

    // `length` bytes, then a NUL; none of the bytes may be NUL.
    std::string_view terminated(std::size_t length) {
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

}  // namespace userserver::dbus::wire
