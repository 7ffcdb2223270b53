#include "text/json_reader.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

#include "core/failure.hpp"
#include "text/ascii.hpp"
#include "text/keyed_hash.hpp"
#include "text/utf8.hpp"

namespace userserver::text {

namespace {

// Past this many members an object gets a name index, so that a body full of
// members (or of one name repeated) is read in linear time. The index's hash
// is keyed per process, so that no choice of names makes it slower.
constexpr std::size_t indexedObjectSize = 16;

class Reader {
public:
    explicit Reader(std::string_view text) : in_(text) {}

    Json parseDocument() {
        skipWhitespace();
        Json value = parseValue(0);
        skipWhitespace();
        if (pos_ != in_.size()) fail("Unexpected character");
        return value;
    }

private:
    [[noreturn]] static void fail(const char* message) { throw core::FormatError(message); }

    // A character that does not fit where it stands, or the end of the text
    // where something else was still needed.
    [[noreturn]] void failHere() const { fail(atEnd() ? "Unexpected end of input" : "Unexpected character"); }

    bool atEnd() const { return pos_ >= in_.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(in_[pos_]); }

    void skipWhitespace() {
        while (!atEnd()) {
            unsigned char c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++pos_;
        }
    }

    void expect(char c) {
        if (atEnd() || peek() != static_cast<unsigned char>(c)) failHere();
        ++pos_;
    }

    Json parseValue(int depth) {
        if (atEnd()) failHere();
        switch (peek()) {
            case '{': return parseObject(depth + 1);
            case '[': return parseArray(depth + 1);
            case '"': {
                ++pos_;
                return Json(parseString());
            }
            case 't': parseKeyword("true"); return Json(true);
            case 'f': parseKeyword("false"); return Json(false);
            case 'n': parseKeyword("null"); return Json(nullptr);
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9': return parseNumber();
            default: failHere();
        }
    }

    void parseKeyword(std::string_view word) {
        for (char c : word) {
            if (atEnd() || peek() != static_cast<unsigned char>(c)) failHere();
            ++pos_;
        }
    }

    static void checkDepth(int depth) {
        if (depth > maxJsonDepth) fail("Nesting too deep");
    }

    Json parseArray(int depth) {
        checkDepth(depth);
        ++pos_;
        JsonArray items;
        skipWhitespace();
        if (!atEnd() && peek() == ']') {
            ++pos_;
            return Json(std::move(items));
        }
        for (;;) {
            skipWhitespace();
            items.push_back(parseValue(depth));
            skipWhitespace();
            if (!atEnd() && peek() == ',') {
                ++pos_;
                continue;
            }
            expect(']');
            return Json(std::move(items));
        }
    }

    Json parseObject(int depth) {
        checkDepth(depth);
        ++pos_;
        JsonObject members;
        NameIndex index;
        skipWhitespace();
        if (!atEnd() && peek() == '}') {
            ++pos_;
            return Json(std::move(members));
        }
        for (;;) {
            skipWhitespace();
            expect('"');
            std::string name = parseString();
            skipWhitespace();
            expect(':');
            skipWhitespace();
            Json value = parseValue(depth);
            addMember(members, index, std::move(name), std::move(value));
            skipWhitespace();
            if (!atEnd() && peek() == ',') {
                ++pos_;
                continue;
            }
            expect('}');
            return Json(std::move(members));
        }
    }

    // A repeated name keeps its first place and takes the later value.
    static void addMember(JsonObject& members, NameIndex& index, std::string name, Json value) {
        if (members.size() < indexedObjectSize) {
            setMember(members, std::move(name), std::move(value));
            if (members.size() == indexedObjectSize)
                for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
            return;
        }
        auto [it, added] = index.emplace(name, members.size());
        if (added)
            members.emplace_back(std::move(name), std::move(value));
        else
            members[it->second].second = std::move(value);
    }

    // Reads the rest of a string whose opening quote is already consumed.
    // Until its first escape a raw control character is reported as such;
    // after one, it is merely an unexpected character.
    std::string parseString() {
        std::size_t start = pos_;
        for (;;) {
            if (atEnd()) fail("Unterminated string");
            unsigned char c = peek();
            if (c == '"') {
                std::string out(in_.substr(start, pos_ - start));
                ++pos_;
                return out;
            }
            if (c == '\\') break;
            if (c < 0x20) fail("Control character in string");
            ++pos_;
        }
        std::string out(in_.substr(start, pos_ - start));
        // A \u escape of a high surrogate waits here for a low one in the
        // escape right after it, to become one character with it.
        unsigned pendingHigh = 0;
        auto flush = [&] {
            if (pendingHigh != 0) appendCodePoint(out, pendingHigh);
            pendingHigh = 0;
        };
        for (;;) {
            if (atEnd()) fail("Unterminated string");
            unsigned char c = peek();
            if (c == '"') {
                ++pos_;
                flush();
                return out;
            }
            if (c != '\\') {
                if (c < 0x20) fail("Unexpected character");
                flush();
                out += static_cast<char>(c);
                ++pos_;
                continue;
            }
            ++pos_;
            char simple = parseEscape();
            if (simple != 0) {
                flush();
                out += simple;
                continue;
            }
            unsigned unit = parseHex4();
            if (pendingHigh != 0 && unit >= 0xDC00 && unit <= 0xDFFF) {
                appendCodePoint(out, 0x10000 + ((pendingHigh - 0xD800) << 10) + (unit - 0xDC00));
                pendingHigh = 0;
                continue;
            }
            flush();
            if (unit >= 0xD800 && unit <= 0xDBFF)
                pendingHigh = unit;
            else
                appendCodePoint(out, unit);
        }
    }

    // After the backslash: the character a simple escape stands for, or 0
    // for \u, whose four digits follow.
    char parseEscape() {
        if (atEnd()) fail("Unterminated string");
        unsigned char c = peek();
        ++pos_;
        switch (c) {
            case '"': return '"';
            case '\\': return '\\';
            case '/': return '/';
            case 'b': return '\b';
            case 'f': return '\f';
            case 'n': return '\n';
            case 'r': return '\r';
            case 't': return '\t';
            case 'u': return 0;
            default: fail(c < 0x20 ? "Control character in string" : "Unrecognized string escape");
        }
    }

    unsigned parseHex4() {
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            if (atEnd()) fail("Unterminated string");
            unsigned char c = peek();
            int digit = hexDigitValue(static_cast<char>(c));
            if (digit < 0) fail("Invalid unicode escape");
            value = value * 16 + static_cast<unsigned>(digit);
            ++pos_;
        }
        return value;
    }

    // Lone surrogates come out in the generalised three-byte form.
    static void appendCodePoint(std::string& out, unsigned cp) { utf8::append(out, cp); }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    Json parseNumber() {
        std::size_t start = pos_;
        bool real = false;
        if (peek() == '-') {
            ++pos_;
            if (atEnd()) fail("Unterminated number literal");
            if (!isDigit(peek())) fail("Missing expected digit");
        }
        if (peek() == '0') {
            ++pos_;
            if (!atEnd() && isDigit(peek())) fail("Unexpected character");
        } else {
            skipDigits();
        }
        if (!atEnd() && peek() == '.') {
            real = true;
            ++pos_;
            if (atEnd()) fail("Unterminated number literal");
            if (!isDigit(peek())) fail("Unexpected character");
            skipDigits();
        }
        if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
            real = true;
            ++pos_;
            if (atEnd()) fail("Unterminated number literal");
            if (peek() == '+' || peek() == '-') {
                ++pos_;
                if (atEnd()) fail("Unterminated number literal");
            }
            if (!isDigit(peek())) fail("Missing expected digit");
            skipDigits();
        }
        std::string_view literal = in_.substr(start, pos_ - start);
        if (!real) {
            std::int64_t integer = 0;
            auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), integer);
            if (ec == std::errc() && end == literal.data() + literal.size()) return Json(integer);
        }
        // strtod (not from_chars) so that a value beyond the range of double
        // becomes an infinity or zero instead of an error.
        std::string copy(literal);
        return Json(std::strtod(copy.c_str(), nullptr));
    }

    static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
    void skipDigits() {
        while (!atEnd() && isDigit(peek())) ++pos_;
    }

    std::string_view in_;
    std::size_t pos_ = 0;
};

}  // namespace

Json parseJson(std::string_view utf8) { return Reader(utf8).parseDocument(); }

}  // namespace userserver::text
