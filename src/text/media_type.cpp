#include "text/media_type.hpp"

#include "core/failure.hpp"
#include "text/ascii.hpp"
#include "text/keyed_hash.hpp"

namespace userserver::text {

namespace {

// Reads the value from left to right; every `expect` names what it wanted
// when the value does not have it, which becomes the error message.
class Scanner {
public:
    explicit Scanner(std::string_view input) : in_(input) {}

    static bool isTokenChar(unsigned char c) {
        if (c < 0x20 || c == 0x7F) return false;
        switch (c) {
            case '(':
            case ')':
            case '<':
            case '>':
            case '@':
            case ',':
            case ';':
            case ':':
            case '\\':
            case '"':
            case '/':
            case '[':
            case ']':
            case '?':
            case '=':
            case '{':
            case '}':
            case ' ': return false;
            default: return true;
        }
    }

    // Runs of spaces and tabs, each optionally after CR LF. A CR LF that no
    // space or tab follows is not whitespace and stays unread.
    void skipWhitespace() {
        for (;;) {
            std::size_t p = pos_;
            if (in_.substr(p, 2) == "\r\n") p += 2;
            if (p < in_.size() && (in_[p] == ' ' || in_[p] == '\t')) {
                while (p < in_.size() && (in_[p] == ' ' || in_[p] == '\t')) ++p;
                pos_ = p;
            } else {
                return;
            }
        }
    }

    bool scanToken(std::string& out) {
        std::size_t p = pos_;
        while (p < in_.size() && isTokenChar(static_cast<unsigned char>(in_[p]))) ++p;
        if (p == pos_) return false;
        out.assign(in_.substr(pos_, p - pos_));
        pos_ = p;
        return true;
    }

    std::string expectToken() {
        std::string out;
        if (!scanToken(out)) fail(R"(/[^()<>@,;:"\\/[\]?={} \t\x00-\x1F\x7F]+/)");
        return out;
    }

    bool scan(char c) {
        if (pos_ < in_.size() && in_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    void expect(char c) {
        if (!scan(c)) fail(std::string("\"") + c + "\"");
    }

    // A quoted string is only taken whole: up to its closing quote, with
    // every backslash pair intact. Otherwise nothing is consumed.
    std::string expectQuotedString() {
        std::string out;
        std::size_t p = pos_;
        if (p < in_.size() && in_[p] == '"') {
            for (++p; p < in_.size(); ++p) {
                auto c = static_cast<unsigned char>(in_[p]);
                if (c == '"') {
                    pos_ = p + 1;
                    return out;
                }
                if (c == '\\') {
                    if (p + 1 >= in_.size() || in_[p + 1] == '\n' || in_[p + 1] == '\r') break;
                    out += in_[++p];
                } else if (c < 0x20 || c == 0x7F) {
                    break;
                } else {
                    out += static_cast<char>(c);
                }
            }
        }
        fail("quoted string");
    }

    void expectDone() {
        if (pos_ != in_.size()) fail("no more input");
    }

private:
    [[noreturn]] static void fail(const std::string& expected) {
        throw core::FormatError("Invalid media type: expected " + expected + ".");
    }

    std::string_view in_;
    std::size_t pos_ = 0;
};

}  // namespace

const std::string* MediaType::parameter(std::string_view name) const {
    for (const auto& [key, value] : parameters)
        if (equalsIgnoringAsciiCase(key, name)) return &value;
    return nullptr;
}

MediaType parseMediaType(std::string_view value) {
    Scanner scanner(value);
    MediaType result;
    scanner.skipWhitespace();
    result.type = scanner.expectToken();
    scanner.expect('/');
    result.subtype = scanner.expectToken();
    scanner.skipWhitespace();
    NameIndex positions;  // by lower-case name
    while (scanner.scan(';')) {
        scanner.skipWhitespace();
        std::string name = scanner.expectToken();
        scanner.expect('=');
        std::string parameterValue;
        if (!scanner.scanToken(parameterValue)) parameterValue = scanner.expectQuotedString();
        scanner.skipWhitespace();
        // Names are matched without regard to case, so a name given twice in
        // any spelling is one parameter: it keeps its first place and
        // spelling, and the later value wins.
        auto [seen, added] = positions.emplace(toLowerAscii(name), result.parameters.size());
        if (added)
            result.parameters.emplace_back(std::move(name), std::move(parameterValue));
        else
            result.parameters[seen->second].second = std::move(parameterValue);
    }
    scanner.expectDone();
    return result;
}

}  // namespace userserver::text
