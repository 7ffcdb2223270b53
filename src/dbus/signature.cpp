/*
 * Checks D-Bus type signatures and object paths against their grammar and gives the wire alignment
 * of a type code. One recursive function measures the complete type at a position and yields 0 for
 * anything malformed; the signature checks differ in how much of the text that length has to
 * cover. Nothing here throws or keeps state.
 */
#include "dbus/signature.hpp"

namespace userserver::dbus {

namespace {

bool isBasicCode(char c) { return c != '\0' && std::string_view("ybnqiuxtdhsog").find(c) != std::string_view::npos; }

// A type code that is a complete type by itself.
bool isOneCodeType(char c) { return isBasicCode(c) || c == 'v'; }

// Length of the single complete type at `pos`, or 0 when there is none.
std::size_t completeTypeLength(std::string_view sig, std::size_t pos, int arrays, int structs) {
    if (pos >= sig.size()) return 0;
    char c = sig[pos];
    if (isOneCodeType(c)) return 1;
    if (c == 'a') {
        // The counters hold the containers already open around this one, so a 33rd nested array is
        // refused. Together with the struct limit this also bounds the recursion.
        if (arrays + 1 > maxContainerDepth) return 0;
        // A dict entry is accepted only here, right after 'a'; a '{' anywhere else ends at the
        // final return 0. In "a{sv}" the key is at 2, the value at 3 and the brace at 4, which
        // gives 5.
        if (pos + 1 < sig.size() && sig[pos + 1] == '{') {
            if (structs + 1 > maxContainerDepth) return 0;
            std::size_t p = pos + 2;
            if (p >= sig.size() || !isBasicCode(sig[p])) return 0;
            ++p;
            std::size_t valueLength = completeTypeLength(sig, p, arrays + 1, structs + 1);
            if (valueLength == 0) return 0;
            p += valueLength;
            if (p >= sig.size() || sig[p] != '}') return 0;
            return p + 1 - pos;
        }
        std::size_t elementLength = completeTypeLength(sig, pos + 1, arrays + 1, structs);
        return elementLength == 0 ? 0 : elementLength + 1;
    }
    if (c == '(') {
        if (structs + 1 > maxContainerDepth) return 0;
        std::size_t p = pos + 1;
        std::size_t fields = 0;
        while (p < sig.size() && sig[p] != ')') {
            std::size_t n = completeTypeLength(sig, p, arrays, structs + 1);
            if (n == 0) return 0;
            p += n;
            ++fields;
        }
        // Refuses a struct that is never closed, and the empty "()".
        if (p >= sig.size() || fields == 0) return 0;
        return p + 1 - pos;
    }
    return 0;
}

}  // namespace

bool isValidSignature(std::string_view signature) {
    // Most signatures the bus sends (every header field's) are one code.
    if (signature.size() == 1) return isOneCodeType(signature[0]);
    if (signature.size() > maxSignatureLength) return false;
    std::size_t pos = 0;
    // An empty signature skips the loop and is valid: it stands for no values.
    while (pos < signature.size()) {
        std::size_t n = completeTypeLength(signature, pos, 0, 0);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

bool isSingleCompleteType(std::string_view sig) {
    if (sig.size() == 1) return isOneCodeType(sig[0]);
    // "ii" is a valid signature but not a single type: the length is 1, the size 2.
    return sig.size() <= maxSignatureLength && !sig.empty() && completeTypeLength(sig, 0, 0, 0) == sig.size();
}

bool isValidObjectPath(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    if (path.size() == 1) return true;
    if (path.back() == '/') return false;
    // The leading slash counts as the previous one, so "//a" fails at index 1.
    bool previousSlash = true;
    for (std::size_t i = 1; i < path.size(); ++i) {
        char c = path[i];
        if (c == '/') {
            if (previousSlash) return false;
            previousSlash = true;
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
            previousSlash = false;
        } else {
            return false;
        }
    }
    return true;
}

// What follows the first type is not looked at: "a{sv}i" gives 5.
std::size_t leadingTypeLength(std::string_view signature) { return completeTypeLength(signature, 0, 0, 0); }

std::size_t alignmentOf(char code) {
    auto among = [code](std::string_view codes) { return codes.find(code) != std::string_view::npos; };
    if (code == '\0') return 1;
    if (among("nq")) return 2;
    if (among("biuhsoa")) return 4;
    if (among("xtd({")) return 8;
    return 1;  // y g v
}

}  // namespace userserver::dbus
