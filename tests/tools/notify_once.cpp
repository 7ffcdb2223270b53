// Sends notifications through sendNotification, as the notify endpoint
// would, and prints the outcome. Used by the system tests and the benchmark.
//
//   notify_once [--repeat=N] [--linger] [--json=OBJECT] FIELD...
//
// --json starts the request object from a JSON text (it must hold an
// object). Each FIELD then adds or replaces a member, in order:
//   key=text          a string
//   key:int=123       an integer (64-bit)
//   key:real=2.5      a real number
//   key:bool=true     a boolean
//   key:null          null
//   key:hex=41ff00    a string made of these bytes (NUL, lone surrogates, ...)
//
// Prints "RESULT id=<id>" or "FAILURE <kind>: <text form>" as the last line
// and exits 0 or 1. With --repeat=N it makes N calls one after the other,
// stops at the first failure, and reports the time per call on stderr.
// With --linger it stays alive after printing until its standard input
// ends, so a peer can tell a socket the client closed from one the exit
// closed: the peer's side lets it go once it has seen what it waits for.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/output.hpp"
#include "dbus/errors.hpp"
#include "logging/logger.hpp"
#include "notify/field_error.hpp"
#include "notify/send_notification.hpp"
#include "text/json_reader.hpp"

namespace asio = boost::asio;
using namespace userserver;

namespace {

std::string kindOf(const std::exception& e) {
    if (dynamic_cast<const core::FormatError*>(&e)) return "FormatError";
    if (dynamic_cast<const notify::FieldTypeError*>(&e)) return "FieldTypeError";
    if (dynamic_cast<const dbus::DBusError*>(&e)) return "DBusError";
    if (dynamic_cast<const dbus::ForeignErrorReply*>(&e)) return "ForeignErrorReply";
    if (dynamic_cast<const dbus::ConnectionSetupFailure*>(&e)) return "ConnectionSetupFailure";
    if (dynamic_cast<const dbus::SocketFailure*>(&e)) return "SocketFailure";
    if (dynamic_cast<const dbus::ReplySignatureFailure*>(&e)) return "ReplySignatureFailure";
    if (dynamic_cast<const dbus::ConnectionClosed*>(&e)) return "ConnectionClosed";
    if (dynamic_cast<const core::Failure*>(&e)) return "Failure";
    return "std::exception";
}

std::string fromHex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        unsigned byte = 0;
        std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
        out += static_cast<char>(byte);
    }
    return out;
}

text::Json fieldValue(std::string_view type, std::string_view value) {
    if (type == "int") {
        std::int64_t n = 0;
        std::from_chars(value.data(), value.data() + value.size(), n);
        return text::Json(n);
    }
    if (type == "real") return text::Json(std::stod(std::string(value)));
    if (type == "bool") return text::Json(value == "true");
    if (type == "null") return text::Json(nullptr);
    if (type == "hex") return text::Json(fromHex(value));
    return text::Json(std::string(value));
}

// "key=text", "key:type=value" or "key:null".
void addField(text::JsonObject& request, std::string_view arg) {
    auto equals = arg.find('=');
    std::string_view head = arg.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? std::string_view{} : arg.substr(equals + 1);
    auto colon = head.find(':');
    std::string key(head.substr(0, colon));
    std::string_view type = colon == std::string_view::npos ? "text" : head.substr(colon + 1);
    text::setMember(request, key, fieldValue(type, value));
}

}  // namespace

int main(int argc, char** argv) {
    logging::Logger::setRootLevel(logging::INFO);
    logging::Logger::onRootRecord(logging::logRecordPrinter);

    long repeat = 1;
    bool linger = false;
    text::JsonObject request;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with("--repeat="))
            repeat = std::stol(std::string(arg.substr(9)));
        else if (arg == "--linger")
            linger = true;
        else if (arg.starts_with("--json="))
            request = text::parseJson(arg.substr(7)).asObject();
        else
            addField(request, arg);
    }

    asio::io_context io;
    int status = 0;
    std::string outcome;
    long done = 0;
    auto started = std::chrono::steady_clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                std::uint32_t id = 0;
                // A request of no listener: every fault is reported in full.
                const http::Request from("POST", "/notify", "/notify", "", {});
                for (; done < repeat; ++done) id = co_await notify::sendNotification(request, from);
                outcome = "RESULT id=" + std::to_string(id);
            } catch (const std::exception& e) {
                outcome = "FAILURE " + kindOf(e) + ": " + core::textOf(e);
                status = 1;
            }
            core::writeStdout(outcome + "\n");
        },
        asio::detached);
    io.run();
    if (linger) {
        char buffer[256];
        while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
    }
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (repeat > 1) {
        char line[160];
        std::snprintf(line, sizeof line, "notifications=%ld seconds=%.6f per_notification_us=%.2f\n", done, seconds,
                      done ? seconds * 1e6 / static_cast<double>(done) : 0.0);
        core::writeStderr(line);
    }
    return status;
}
