/*
 * Turns the text of one bus address into a transport and an ordered list of properties, turns such
 * a list back into text, and picks the session bus's address text from the environment. Parsing
 * splits on the raw separators first and unescapes each value afterwards, so an escaped comma
 * stays inside its value. Escaping runs byte by byte on the way back, so the text shown may differ
 * from the text read.
 */
#include "dbus/address.hpp"

#include <unistd.h>

#include "core/environment.hpp"
#include "core/failure.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace userserver::dbus {

namespace {

// UTF-8 is checked on the whole decoded value, as one character may span several escapes: "%C3%A9"
// is valid, "%C3" alone is not.
std::optional<std::string> unescape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        // An escape takes three characters: in "a%4" only two are left at i = 1, and the reads
        // below would pass the end.
        if (value.size() - i < 3) return std::nullopt;
        int high = text::hexDigitValue(value[i + 1]);
        int low = text::hexDigitValue(value[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (!text::utf8::isValid(out)) return std::nullopt;
    return out;
}

// Bytes that an address may carry unescaped.
bool isOptionallyEscaped(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
           c == '/' || c == '.' || c == '\\' || c == '*';
}

}  // namespace

// The pointer leads into the vector, so adding a property may invalidate it.
const std::string* BusAddress::property(std::string_view key) const {
    for (const auto& [k, v] : properties)
        if (k == key) return &v;
    return nullptr;
}

std::string BusAddress::displayText() const {
    std::string out = transport + ":";
    bool first = true;
    for (const auto& [key, value] : properties) {
        if (!first) out += ',';
        first = false;
        out += key;
        out += '=';
        for (unsigned char c : value) {
            if (isOptionallyEscaped(c)) {
                out += static_cast<char>(c);
            } else {
                out += '%';
                text::appendHexByte(out, c);
            }
        }
    }
    return out;
}

BusAddress parseBusAddress(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos)
        throw core::FormatError("Unable to determine transport of D-Bus address: " + std::string(text));
    BusAddress address;
    address.transport = std::string(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);
    // "unix:" is an address without properties, but a trailing comma, as in "unix:path=/a,",
    // leaves an empty piece that throws for want of '='.
    if (rest.empty()) return address;
    while (true) {
        auto comma = rest.find(',');
        std::string_view piece = rest.substr(0, comma);
        auto equals = piece.find('=');
        if (equals == std::string_view::npos)
            throw core::FormatError("Invalid D-Bus address property: " + std::string(piece));
        // The first '=' splits the piece, so "a=b=c" has the value "b=c"; the key is kept as
        // written, never unescaped.
        std::string key(piece.substr(0, equals));
        auto value = unescape(piece.substr(equals + 1));
        if (!value) throw core::FormatError("Invalid value in D-Bus address property: " + std::string(piece));
        if (address.property(key) != nullptr)
            // "conatins" is the text callers have always seen; kept on purpose.
            throw core::FormatError("D-Bus address conatins duplicate key '" + key + "'");
        address.properties.emplace_back(std::move(key), std::move(*value));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return address;
}

std::string sessionBusAddressText(const std::optional<std::string>& sessionBusAddress,
                                  const std::optional<std::string>& xdgRuntimeDir, unsigned uid) {
    if (sessionBusAddress) return *sessionBusAddress;
    // A directory that is given but empty still counts as given and yields "unix:path=/bus".
    std::string dir = xdgRuntimeDir ? *xdgRuntimeDir : "/run/user/" + std::to_string(uid);
    return "unix:path=" + dir + "/bus";
}

std::string sessionBusAddressFromEnvironment() {
    auto sessionBusAddress = core::environmentValue("DBUS_SESSION_BUS_ADDRESS");
    // The user id is asked only when the address is not given.
    if (sessionBusAddress) return *sessionBusAddress;
    return sessionBusAddressText(std::nullopt, core::environmentValue("XDG_RUNTIME_DIR"),
                                 static_cast<unsigned>(::getuid()));
}

}  // namespace userserver::dbus
