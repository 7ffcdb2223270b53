// Runs registerClient a given number of times, one after the other, with the
// configuration from the environment, and reports each outcome and the
// number of open file descriptors before and after:
//   register_once [count] [--fds-at-end]
// Prints "result ok" or "result failed <text form>" per registration, each
// followed by "fds <count> <targets>" with the descriptors open after it
// (only after the last one with --fds-at-end, which keeps the listing out of
// timings).

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/app_config.hpp"
#include "core/output.hpp"
#include "logging/logger.hpp"
#include "registration/registration.hpp"

namespace asio = boost::asio;
using namespace userserver;

namespace {

// "<count> <target>,<target>,..." of this process's open descriptors.
std::string openDescriptors() {
    std::vector<std::string> targets;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(dir)) continue;
            char buffer[256];
            std::string path = std::string("/proc/self/fd/") + entry->d_name;
            ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
            targets.push_back(n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "?");
        }
        closedir(dir);
    }
    std::string out = std::to_string(targets.size()) + " ";
    for (std::size_t i = 0; i < targets.size(); ++i) out += (i ? "," : "") + targets[i];
    return out;
}

asio::awaitable<void> run(config::AppConfig config, int count, bool fdsAtEnd) {
    for (int i = 0; i < count; ++i) {
        try {
            co_await registration::registerClient(config);
            core::writeStdout("result ok\n");
        } catch (const std::exception& e) {
            core::writeStdout("result failed " + core::textOf(e) + "\n");
        }
        if (!fdsAtEnd || i + 1 == count) core::writeStdout("fds " + openDescriptors() + "\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    logging::Logger::setRootLevel(logging::INFO);
    logging::Logger::onRootRecord(logging::logRecordPrinter);
    int count = argc > 1 ? std::atoi(argv[1]) : 1;
    bool fdsAtEnd = argc > 2 && std::string(argv[2]) == "--fds-at-end";
    config::AppConfig config = config::AppConfig::fromEnv();
    asio::io_context io;
    asio::co_spawn(io, run(config, count, fdsAtEnd), asio::detached);
    io.run();
    return 0;
}
