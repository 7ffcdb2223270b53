#pragma once
// The failures of the session-bus client. Callers tell them apart by type.

#include <string>

#include "core/failure.hpp"

namespace userserver::dbus {

// An error reply, kept with its name and its text form.
class ErrorReply : public core::Failure {
public:
    ErrorReply(std::string name, std::string text) : Failure(std::move(text)), name_(std::move(name)) {}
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

// The address names no usable socket.
class ConnectionSetupFailure : public core::Failure {
public:
    using Failure::Failure;
};

// The operating system refused or failed the connection or the host look-up.
class SocketFailure : public core::Failure {
public:
    using Failure::Failure;
};

// A method return whose signature differs from the expected one.
class ReplySignatureFailure : public core::Failure {
public:
    using Failure::Failure;
};

// The connection was closed (by the bus, by a failed authentication, or
// because an incoming message could not be read) while a call waited.
class ConnectionClosed : public core::Failure {
public:
    using Failure::Failure;
};

}  // namespace userserver::dbus
