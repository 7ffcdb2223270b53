/*
 * Runs the client's half of the D-Bus authentication handshake, one server line at a time. The
 * caller sends opening() and hands each reply to onLine, which checks it against the current
 * state, moves the state on and returns the bytes to send next. The states advance on REJECTED,
 * then OK, then the answer about descriptor passing, and never go back. A reply that does not fit
 * goes through fail(), after which further lines fail too.
 */
#include "dbus/auth.hpp"

#include <string>

#include "text/ascii.hpp"

namespace userserver::dbus {

namespace {

bool isGuid(std::string_view s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!text::isHexDigit(c)) return false;
    return true;
}

// Whole words are compared, so "EXTERNAL2" is no match; a bare REJECTED gives an empty list and
// false.
bool offersExternal(std::string_view mechanisms) {
    while (!mechanisms.empty()) {
        auto space = mechanisms.find(' ');
        if (mechanisms.substr(0, space) == "EXTERNAL") return true;
        if (space == std::string_view::npos) break;
        mechanisms.remove_prefix(space + 1);
    }
    return false;
}

std::string quoted(std::string_view line) { return "\"" + std::string(line) + "\""; }

}  // namespace

// For uid 1000 the digits 1, 0, 0, 0 become "31303030".
std::string hexEncodedUid(unsigned uid) {
    std::string out;
    for (char c : std::to_string(uid)) text::appendHexByte(out, static_cast<unsigned char>(c));
    return out;
}

// The length is explicit because a plain literal would end at its leading NUL and give an empty
// string.
std::string AuthConversation::opening() const { return std::string("\0AUTH\r\n", 7); }

// With no errorReason, send stays empty and the bus is told nothing.
AuthConversation::Step AuthConversation::fail(std::string why, std::string_view errorReason) {
    state_ = State::Done;
    Step step;
    step.outcome = Outcome::Failed;
    step.failure = "D-Bus authentication failed: " + why;
    if (!errorReason.empty()) step.send = "ERROR " + std::string(errorReason) + "\r\n";
    return step;
}

AuthConversation::Step AuthConversation::onLine(std::string_view line) {
    if (state_ == State::Done) return fail("the conversation is over");
    for (unsigned char c : line)
        if (c >= 0x80) return fail("the bus sent a line that is not ASCII", "Non-ASCII line");

    auto space = line.find(' ');
    std::string_view command = line.substr(0, space);
    std::string_view argument = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);

    switch (state_) {
        case State::WaitingForMechanisms:
            if (command == "REJECTED") {
                if (!offersExternal(argument))
                    return fail("the bus does not offer EXTERNAL (it sent " + quoted(line) + ")",
                                "EXTERNAL not offered");
                state_ = State::WaitingForOk;
                return {"AUTH EXTERNAL " + hexEncodedUid(uid_) + "\r\n", Outcome::Continue, {}};
            }
            break;
        case State::WaitingForOk:
            if (command == "OK") {
                if (!isGuid(argument)) return fail("malformed GUID in " + quoted(line), "Malformed GUID");
                guid_ = std::string(argument);
                state_ = State::WaitingForUnixFd;
                return {"NEGOTIATE_UNIX_FD\r\n", Outcome::Continue, {}};
            }
            if (command == "REJECTED") return fail("the bus rejected EXTERNAL (it sent " + quoted(line) + ")");
            break;
        case State::WaitingForUnixFd:
            // ERROR here only declines descriptor passing; OK has already accepted the user, so
            // the conversation still succeeds.
            if (command == "AGREE_UNIX_FD" || command == "ERROR") {
                state_ = State::Done;
                return {"BEGIN\r\n", Outcome::Authenticated, {}};
            }
            if (command == "REJECTED") return fail("the bus rejected EXTERNAL (it sent " + quoted(line) + ")");
            break;
        case State::Done: break;
    }
    // Just the two states before OK bring an ERROR here, as the last one has taken it above.
    if (command == "ERROR") return fail("the bus sent " + quoted(line) + " before OK");
    if (command == "DATA") return fail("the bus sent a DATA challenge", "DATA not expected");
    return fail("unexpected " + quoted(line), "Unexpected command");
}

}  // namespace userserver::dbus
