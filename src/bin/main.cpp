// The User-server: answers /health and /notify over HTTP and keeps telling
// the message proxy where it can be reached.

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "check/check.hpp"
#include "config/app_config.hpp"
#include "core/descriptor_reserve.hpp"
#include "core/failure.hpp"
#include "core/output.hpp"
#include "core/service_manager.hpp"
#include "core/version.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "logging/logger.hpp"
#include "logging/task.hpp"
#include "notify/notify_handler.hpp"
#include "notify/send_notification.hpp"
#include "registration/registration.hpp"

namespace asio = boost::asio;
using namespace userserver;

namespace {

bool running = true;

// A wait of that many seconds, bounded like the registration's waits: at
// least a second, so that a configured zero cannot spin the bind loop, and
// never so long that the clock would overflow.
asio::awaitable<void> waitSeconds(std::int64_t seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor, registration::intervalWait(seconds));
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<std::shared_ptr<http::Server>> bindLoop(config::AppConfig config, http::Handler pipeline,
                                                        std::shared_ptr<asio::signal_set> signals) {
    auto executor = co_await asio::this_coro::executor;
    auto& log = logging::log();
    std::int64_t retries = 0;
    for (;;) {
        std::shared_ptr<http::Server> bound;
        std::string failure;
        try {
            log.info("Starting to serve at 0.0.0.0:" + std::to_string(config.listenPort));
            bound = http::Server::bind(executor, "0.0.0.0", config.listenPort, pipeline);
            signals->add(SIGINT);
            log.info("Listening on http://" + bound->address() + ":" + std::to_string(bound->port()));
            core::notifyServiceManager("READY=1\nSTATUS=Listening on port " + std::to_string(bound->port()));
            co_return bound;
        } catch (const std::exception& e) {
            failure = core::textOf(e);
        }
        if (bound) logging::spawn(executor, "closing a listener", bound->close(false));
        log.info("Server connection error: " + failure);
        log.info("Retrying to connect after " + std::to_string(config.registeringIntervalErrorSecs) + " seconds...");
        core::notifyServiceManager("STATUS=Cannot listen on port " + std::to_string(config.listenPort) + " (" +
                                   failure + "), retrying");
        co_await waitSeconds(config.registeringIntervalErrorSecs);
        ++retries;
        log.info("Retrying to connect (Try: " + std::to_string(retries) + ")...");
    }
}

// Ends the process at once: pending timers, requests and registrations are
// abandoned, not unwound.
[[noreturn]] void exitNow() {
#if defined(__SANITIZE_ADDRESS__)
    // _Exit skips the leak check that a sanitized build would run at exit.
    __lsan_do_leak_check();
#endif
    core::flushOutput();
    std::_Exit(0);
}

asio::awaitable<void> shutdownHandler(std::shared_ptr<http::Server> server) {
    if (!running) co_return;
    running = false;
    logging::log().info("Shutting down...");
    core::notifyServiceManager("STOPPING=1");
    co_await server->close(true);
    exitNow();
}

// SIGINT is watched only from here on; until then it keeps its default
// action and ends the process.
void watchSigint(std::shared_ptr<asio::signal_set> signals, std::shared_ptr<http::Server> server) {
    signals->async_wait([signals, server](const boost::system::error_code& ec, int) {
        if (ec) return;
        logging::spawn(signals->get_executor(), "shutdown", shutdownHandler(server));
        watchSigint(signals, server);
    });
}

asio::awaitable<void> serve(config::AppConfig config, http::Handler pipeline) {
    auto executor = co_await asio::this_coro::executor;
    // The watch is armed the moment a listener is bound: a SIGINT from then
    // on is handled on the loop, after the start-up steps below have run, so
    // there is no window in which a bound service still dies of the
    // signal's default action.
    auto signals = std::make_shared<asio::signal_set>(executor);
    auto server = co_await bindLoop(config, std::move(pipeline), signals);
    // With port 0 the system picked the port: announcing the configured 0
    // would send the proxy to a port nobody listens on, and it is what lets
    // several users on one host run the service without a port each.
    if (config.listenPort == 0) config.listenPort = server->port();
    registration::startPeriodicRegistration(executor, config);
    watchSigint(signals, server);
}

// Each client holds a descriptor, and each notification one more for its
// bus connection. The soft limit is often kept low (1,024) for programs that
// still use select(); this one does not, so it takes what the hard limit
// allows, as a systemd session expects of such programs.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// SIGINT is how the service is stopped, and a parent may hand it over
// ignored (a shell's `&` without job control) or blocked; the signal would
// then be lost while the bind loop retries, and a SIGINT watch set up
// later would never hear it. An ignored signal stays ignored across exec,
// so only the service itself can take it back.
void honourSigint() {
    std::signal(SIGINT, SIG_DFL);
    sigset_t sigint;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    ::sigprocmask(SIG_UNBLOCK, &sigint, nullptr);
}

constexpr std::string_view usage =
    "Usage: user-server [--help | --version | --check]\n"
    "\n"
    "Answers GET/HEAD /health and POST /notify over HTTP, shows each notification\n"
    "on the desktop through the D-Bus session bus, and keeps registering with the\n"
    "message proxy. Settings come from the environment (QBH_MESSAGE_PROXY_AT,\n"
    "QBH_MESSAGE_LISTEN_PORT, ...); see user-server(1). SIGINT stops it.\n"
    "\n"
    "--check reads the same environment, tries the session bus and its\n"
    "notification server, the listen port, the address to announce and the way\n"
    "to the message proxy, and prints one line per item: ok, or the problem and\n"
    "what to do. Nothing is shown or registered, and nothing stays running.\n"
    "Exit status 0 when all would work, 1 when something would not, 2 for a\n"
    "usage error.\n";

}  // namespace

int main(int argc, char** argv) {
    // Answered before anything is set up: no log line, no environment lookup.
    // Any other argument is ignored, as it always was.
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "--version") {
            core::writeStdout(arg == "--help" ? usage : "user-server " USER_SERVER_VERSION "\n");
            return 0;
        }
        check = check || arg == "--check";
    }
    if (check) {
        // --check takes no company: anything else beside it is a mistake.
        if (argc != 2) {
            core::writeStderr("user-server: --check takes no other argument\n");
            core::writeStderr(usage);
            return 2;
        }
        std::signal(SIGPIPE, SIG_IGN);
        return check::runCheck();
    }
    // A reader that went away ends output to that stream, not the service.
    std::signal(SIGPIPE, SIG_IGN);
    honourSigint();
    raiseDescriptorLimit();
    // Before any client can take them: the bus and the registration get
    // their descriptors however many clients hold the rest.
    core::descriptorReserve().fill(core::DescriptorReserve::defaultSize);
    logging::Logger::setRootLevel(logging::INFO);
    logging::Logger::onRootRecord(logging::logRecordPrinter);

    const config::AppConfig config = config::AppConfig::fromEnv();
    auto& log = logging::log();
    log.info("Got proxy: " + config::withoutUserInfo(config.proxyAt));
    log.info("Got listen port: " + std::to_string(config.listenPort));
    log.info("Got registering interval Normal (secs): " + std::to_string(config.registeringIntervalNormalSecs));
    log.info("Got registering interval Error (secs): " + std::to_string(config.registeringIntervalErrorSecs));
    log.info("Got stale time in minutes: " + std::to_string(config.staleInMinutes));

    http::Handler pipeline =
        http::servicePipeline(notify::makeNotifyHandler(notify::sendNotification, notify::defaultBusCallLimit));

    asio::io_context io(1);
    core::OutputPump outputPump(io.get_executor());
    logging::spawn(io.get_executor(), "start-up", serve(config, std::move(pipeline)));
    io.run();
    return 0;
}
