#pragma once
// The failures of the session-bus client. Callers tell them apart by type.

#include <string>

#include "core/failure.hpp"

namespace userserver::dbus {

// A failure of the exchange with the bus once a connection is being made:
// the socket, the bus's or the peer's answer, the connection going away.
// These are the failures a notification logs as "Exception: " before it
// reports them; a new kind decides by its base whether it is one of them,
// instead of depending on a list somewhere else.
class ExchangeFailure : public core::Failure {
public:
    using Failure::Failure;
};

// An error reply, kept with its name and its text form.
class ErrorReply : public ExchangeFailure {
public:
    ErrorReply(std::string name, std::string text) : ExchangeFailure(std::move(text)), name_(std::move(name)) {}
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

// An error reply whose name begins with "org.freedesktop.DBus.Error.".
class DBusError : public ErrorReply {
public:
    using ErrorReply::ErrorReply;
};

// An error reply with any other name (or none).
class ForeignErrorReply : public ErrorReply {
public:
    using ErrorReply::ErrorReply;
};

// The address names no usable socket. Not an exchange failure: nothing was
// exchanged, the address (the user's setting) is at fault. Its texts are
// kept exactly as clients have always seen them, the stray leading
// apostrophe of "'Unable to determine hostname from address '...'" included.
class ConnectionSetupFailure : public core::Failure {
public:
    using Failure::Failure;
};

// The operating system refused or failed the connection or the host look-up.
class SocketFailure : public ExchangeFailure {
public:
    using ExchangeFailure::ExchangeFailure;
};

// A method return whose signature differs from the expected one.
class ReplySignatureFailure : public ExchangeFailure {
public:
    using ExchangeFailure::ExchangeFailure;
};

// The connection was closed (by the bus, by a failed authentication, or
// because an incoming message could not be read) while a call waited.
class ConnectionClosed : public ExchangeFailure {
public:
    using ExchangeFailure::ExchangeFailure;
};

// The caller cancelled the call (through the Asio cancellation slot of the
// coroutine that awaits it). The connection is closed by then.
class CallCancelled : public core::Failure {
public:
    CallCancelled() : Failure("The D-Bus call was cancelled by its caller") {}
};

}  // namespace userserver::dbus
