#pragma once
// One D-Bus value with its complete type.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace userserver::dbus {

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
    static Value structure(List fields) {
        std::string sig = "(";
        for (const auto& f : fields) sig += f.signature;
        sig += ')';
        return {std::move(sig), std::move(fields)};
    }
    static Value dictEntry(Value key, Value value) {
        std::string sig = "{" + key.signature + value.signature + "}";
        return {std::move(sig), List{std::move(key), std::move(value)}};
    }
    static Value variant(Value inner) { return {"v", List{std::move(inner)}}; }

    const List& items() const { return std::get<List>(data); }

    bool operator==(const Value&) const = default;
};

// Concatenated signatures of the values.
inline std::string signatureOf(const std::vector<Value>& values) {
    std::string sig;
    for (const auto& v : values) sig += v.signature;
    return sig;
}

}  // namespace userserver::dbus
