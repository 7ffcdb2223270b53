#pragma once
// The client side of the authentication conversation, EXTERNAL only, as a
// pure state machine: it is fed the server's lines and says what to send,
// so the whole conversation can be tested without a socket.

#include <string>
#include <string_view>

namespace userserver::dbus {

// Longest server line we wait for; a bus never needs more than a few dozen bytes.
inline constexpr std::size_t maxAuthLineLength = 8192;

class AuthConversation {
public:
    enum class Outcome { Continue, Authenticated, Failed };

    struct Step {
        std::string send;  // bytes to write before anything else happens (may be empty)
        Outcome outcome = Outcome::Continue;
        std::string failure;  // why, when Failed
    };

    explicit AuthConversation(unsigned uid) : uid_(uid) {}

    // The first bytes: a NUL, then AUTH without a mechanism, so the server
    // lists the mechanisms it offers.
    std::string opening() const;

    // One line from the server, without its CR LF.
    Step onLine(std::string_view line);

    // The server's GUID once authenticated.
    const std::string& guid() const { return guid_; }

private:
    enum class State { WaitingForMechanisms, WaitingForOk, WaitingForUnixFd, Done };

    Step fail(std::string why, std::string_view errorReason = {});

    unsigned uid_;
    State state_ = State::WaitingForMechanisms;
    std::string guid_;
};

// The uid in decimal, each character as two lower-case hex digits.
std::string hexEncodedUid(unsigned uid);

}  // namespace userserver::dbus
