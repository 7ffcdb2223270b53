#include "check/check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "check/interfaces.hpp"
#include "check/listen_port.hpp"
#include "check/message_proxy.hpp"
#include "check/session_bus.hpp"
#include "core/output.hpp"

namespace userserver::check {

namespace asio = boost::asio;

namespace {

asio::awaitable<std::vector<Item>> gather(config::AppConfig config) {
    std::vector<Item> items = co_await sessionBusItems();
    items.push_back(listenPortItem(config.listenPort));
    items.push_back(announcedAddressItem(proxyOnThisHost(config)));
    for (auto& item : co_await messageProxyItems(config)) items.push_back(std::move(item));
    co_return items;
}

}  // namespace

int runCheck() {
    // The settings are read as the service reads them; its log is not set
    // up, so the look-ups print nothing.
    const config::AppConfig config = config::AppConfig::fromEnv();
    std::vector<Item> items;
    asio::io_context io(1);
    std::exception_ptr failure;
    asio::co_spawn(io, gather(config), [&](std::exception_ptr e, std::vector<Item> gathered) {
        failure = e;
        items = std::move(gathered);
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    std::string out;
    for (const auto& item : items) out += itemLine(item);
    core::writeStdout(out);
    return exitStatus(items);
}

}  // namespace userserver::check
