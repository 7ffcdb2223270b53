#include "notify/send_notification.hpp"

#include <exception>

#include "core/environment.hpp"
#include "core/output.hpp"
#include "dbus/client.hpp"
#include "http/fault_report.hpp"
#include "logging/logger.hpp"
#include "notify/field_error.hpp"

namespace userserver::notify {

namespace {

namespace asio = boost::asio;
using text::Json;

constexpr std::int64_t defaultTimeoutMs = 5000;

void writeVariableLine(const char* name) {
    const std::optional<std::string> found = core::environmentValue(name);
    const std::string_view variable = name;
    // An absent variable prints as NAME=null. The view points into `found`, which has to live
    // until the line is built.
    const std::string_view value = found ? std::string_view(*found) : "null";
    std::string line;
    line.reserve(variable.size() + value.size() + 2);
    line.append(variable).append(1, '=').append(value).append(1, '\n');
    core::writeStdout(line);
}

// Returns a reference into `request`, good only while that object is unchanged. A missing member
// and a JSON null give the same error.
const std::string& textField(const text::JsonObject& request, const char* name) {
    const Json* value = text::findMember(request, name);
    if (value == nullptr || !value->isString())
        throw FieldTypeError(name, text::kindName(value ? value->kind() : Json::Kind::Null),
                             text::kindName(Json::Kind::String));
    if (value->asString().find('\0') != std::string::npos) throw UncarriedTextError(name);
    return value->asString();
}

// The full 64-bit value is returned and notifyCall narrows it: 4294972296 (2^32 + 5000) goes out
// as 5000, and 4294967295 as -1.
std::int64_t timeoutField(const text::JsonObject& request) {
    const Json* value = text::findMember(request, "timeout");
    // Only a missing member gets the default; an explicit null is not an integer and is refused.
    if (value == nullptr) return defaultTimeoutMs;
    if (!value->isInteger())
        throw FieldTypeError("timeout", text::kindName(value->kind()), text::kindName(Json::Kind::Integer));
    return value->asInteger();
}

dbus::MethodCall notifyCall(const text::JsonObject& request) {
    // The four texts are checked in this order and the timeout last, so with several faulty
    // members the error names the first.
    const auto& app = textField(request, "app");
    const auto& icon = textField(request, "icon");
    const auto& title = textField(request, "title");
    const auto& body = textField(request, "body");
    // The low 32 bits as a signed number: out-of-range timeouts wrap rather
    // than being refused.
    auto timeout = static_cast<std::int32_t>(static_cast<std::uint32_t>(timeoutField(request)));
    return {
        "org.freedesktop.Notifications",
        "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications",
        "Notify",
        {
            dbus::Value::string(text::toWellFormedUtf8(app)),
            dbus::Value::uint32(0),
            dbus::Value::string(text::toWellFormedUtf8(icon)),
            dbus::Value::string(text::toWellFormedUtf8(title)),
            dbus::Value::string(text::toWellFormedUtf8(body)),
            dbus::Value::array("s", {}),
            dbus::Value::array("{sv}", {}),
            dbus::Value::int32(timeout),
        },
    };
}

// The request's own faults, which its client can repeat at will: the lines
// of a call are written for the first few of an episode, the rest counted.
constexpr http::RequestFault memberFaults{[](std::uint64_t count) {
    logging::log().severe("my /notify failed for " + std::to_string(count) +
                          " more requests whose object has a missing or mistyped member; only the first of "
                          "them were reported");
}};

constexpr http::RequestFault uncarriedTextFaults{[](std::uint64_t count) {
    logging::log().info(std::to_string(count) +
                        " more requests hold U+0000 in a text member, each refused with 422; only the first of "
                        "them were logged");
}};

// The call a request makes, or the fault that keeps it from making one,
// found before anything is written; `reported` unless the fault's episode
// only counts it.
struct Checked {
    dbus::MethodCall call;
    std::exception_ptr fault;
    bool reported = true;
};

Checked check(const text::JsonObject& request, const http::Request& from) {
    try {
        return {notifyCall(request), nullptr, true};
    } catch (const FieldTypeError&) {
        return {{}, std::current_exception(), from.clientFault(memberFaults)};
    } catch (const UncarriedTextError&) {
        return {{}, std::current_exception(), from.clientFault(uncarriedTextFaults)};
    }
}

// Failures of the exchange with the bus get a line of their own; a faulty
// address, socket setting or request object is the caller's to report.
bool isLoggedAsException(const std::exception& e) { return dynamic_cast<const dbus::ExchangeFailure*>(&e) != nullptr; }

}  // namespace

asio::awaitable<std::uint32_t> sendNotification(text::JsonObject request, http::Request from) {
    Checked checked = check(request, from);
    if (checked.reported) {
        writeVariableLine("XDG_RUNTIME_DIR");
        writeVariableLine("DBUS_SESSION_BUS_ADDRESS");
    }
    auto client = dbus::SessionBusClient::fromEnvironment();

    std::exception_ptr failure;
    std::uint32_t id = 0;
    try {
        if (checked.reported) logging::log().info("The message map: // " + text::toMapText(Json(request)) + " //");
        if (!checked.reported) throw CountedFault(checked.fault);
        if (checked.fault) std::rethrow_exception(checked.fault);
        // The call holds copies of the four texts; the rest of the object
        // (up to a whole request body of members) need not wait with it.
        text::JsonObject().swap(request);
        auto values = co_await client.call(std::move(checked.call), "u");
        id = std::get<std::uint32_t>(values[0].data);
    } catch (const std::exception& e) {
        if (isLoggedAsException(e)) logging::log().info("Exception: " + core::textOf(e));
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    co_await client.close();
    if (failure) std::rethrow_exception(failure);
    co_return id;
}

}  // namespace userserver::notify
