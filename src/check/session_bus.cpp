#include "check/session_bus.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/environment.hpp"
#include "dbus/client.hpp"

namespace userserver::check {

namespace {

namespace asio = boost::asio;
using dbus::Value;

constexpr auto callLimit = std::chrono::seconds(3);
constexpr const char* notifications = "org.freedesktop.Notifications";

class CallTimedOut : public core::Failure {
public:
    CallTimedOut() : Failure("no reply within 3 seconds") {}
};

// A call that gives up after callLimit, so that a bus or a server that
// never answers cannot hold the check.
asio::awaitable<std::vector<Value>> callWithin(dbus::SessionBusClient* client, dbus::MethodCall call,
                                               std::string replySignature) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, callLimit);
    // The first to finish counts, a failure included; the other is cancelled.
    auto [order, failure, values, expired] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, client->call(std::move(call), std::move(replySignature)), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1) throw CallTimedOut();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(values);
}

// A call to the bus itself, with one text argument when `name` is given.
dbus::MethodCall busCall(std::string member, std::optional<std::string> name = std::nullopt) {
    dbus::MethodCall call{
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", std::move(member), {}};
    if (name) call.args.push_back(Value::string(std::move(*name)));
    return call;
}

dbus::MethodCall notificationsCall(std::string member) {
    return {notifications, "/org/freedesktop/Notifications", notifications, std::move(member), {}};
}

const std::string& textOf(const Value& value) { return std::get<std::string>(value.data); }

std::string connectAdvice() {
    std::string advice = "run --check, and the service, as the desktop's user inside the session";
    if (::getuid() == 0 || core::environmentValue("SUDO_USER"))
        advice = "under sudo or su the address is root's, not the desktop's: " + advice;
    return advice + " (systemctl --user show-environment shows the session's DBUS_SESSION_BUS_ADDRESS)";
}

// The owner's program, when the bus tells its process and /proc shows it.
asio::awaitable<std::string> ownerProcess(dbus::SessionBusClient* client, std::string owner) {
    try {
        auto pid = co_await callWithin(client, busCall("GetConnectionUnixProcessID", owner), "u");
        const auto number = std::get<std::uint32_t>(pid[0].data);
        std::string name;
        std::ifstream comm("/proc/" + std::to_string(number) + "/comm");
        std::getline(comm, name);
        if (!name.empty()) name = " (" + name + ")";
        co_return ", process " + std::to_string(number) + name;
    } catch (const std::exception&) {
        co_return std::string();
    }
}

asio::awaitable<Item> serverItem(dbus::SessionBusClient* client, std::string owner) {
    const std::string topic = "notification server";
    std::string text = "owned by " + owner + co_await ownerProcess(client, owner);
    try {
        auto info = co_await callWithin(client, notificationsCall("GetServerInformation"), "ssss");
        text += ": " + textOf(info[0]) + ", vendor " + textOf(info[1]) + ", version " + textOf(info[2]);
        auto capabilities = co_await callWithin(client, notificationsCall("GetCapabilities"), "as");
        std::string list;
        for (const auto& capability : capabilities[0].items()) list += (list.empty() ? "" : " ") + textOf(capability);
        co_return ok(topic, text + "; capabilities: " + (list.empty() ? "none" : list));
    } catch (const std::exception& e) {
        co_return problem(topic, text + ", which does not answer as a notification server: " + core::textOf(e) +
                                     "; restart the desktop's notification service");
    }
}

asio::awaitable<Item> activationItem(dbus::SessionBusClient* client) {
    const std::string topic = "notification server";
    auto names = co_await callWithin(client, busCall("ListActivatableNames"), "as");
    for (const auto& name : names[0].items())
        if (textOf(name) == notifications)
            co_return ok(topic,
                         "none running; the bus starts one for the first notification (it is activatable); "
                         "if notifications still fail, its log says why it did not start");
    co_return problem(topic,
                      "none running, and the bus cannot start one: start the desktop's notification "
                      "service, or install one (dunst, mako, xfce4-notifyd, ...)");
}

asio::awaitable<std::vector<Item>> itemsOnBus(dbus::SessionBusClient* client, std::string shown) {
    std::vector<Item> items;
    try {
        co_await callWithin(client, busCall("GetId"), "s");
    } catch (const std::exception& e) {
        items.push_back(problem("session bus", shown + ": " + core::textOf(e) + "; " + connectAdvice()));
        co_return items;
    }
    items.push_back(ok("session bus", shown + ": connected, authenticated, Hello answered"));
    // A failure from here on is the notification server's item, beside the
    // bus's, which stays.
    try {
        std::optional<std::string> owner;
        try {
            owner = textOf((co_await callWithin(client, busCall("GetNameOwner", notifications), "s"))[0]);
        } catch (const dbus::DBusError& e) {
            if (e.name() != "org.freedesktop.DBus.Error.NameHasNoOwner") throw;
        }
        // Two statements: GCC 12 mishandles co_await inside a conditional
        // expression.
        if (owner)
            items.push_back(co_await serverItem(client, *owner));
        else
            items.push_back(co_await activationItem(client));
    } catch (const std::exception& e) {
        items.push_back(problem("notification server", core::textOf(e)));
    }
    co_return items;
}

}  // namespace

std::string busAddressSource(const std::optional<std::string>& sessionBusAddress,
                             const std::optional<std::string>& xdgRuntimeDir) {
    if (sessionBusAddress) return "from DBUS_SESSION_BUS_ADDRESS";
    if (xdgRuntimeDir) return "from XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS being unset";
    return "from the user id, DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR being unset";
}

asio::awaitable<std::vector<Item>> sessionBusItems() {
    const std::string text = dbus::sessionBusAddressFromEnvironment();
    const std::string shown = quotedText(text) + " (" +
                              busAddressSource(core::environmentValue("DBUS_SESSION_BUS_ADDRESS"),
                                               core::environmentValue("XDG_RUNTIME_DIR")) +
                              ")";
    std::optional<dbus::SessionBusClient> client;
    try {
        client.emplace(dbus::parseBusAddress(text));
    } catch (const std::exception& e) {
        co_return std::vector<Item>{problem("session bus", shown + " does not read: " + core::textOf(e) +
                                                               "; set DBUS_SESSION_BUS_ADDRESS to the session's "
                                                               "address, or unset it")};
    }
    std::vector<Item> items;
    try {
        items = co_await itemsOnBus(&*client, shown);
    } catch (const std::exception& e) {
        items.push_back(problem("notification server", core::textOf(e)));
    }
    co_await client->close();
    co_return items;
}

}  // namespace userserver::check
