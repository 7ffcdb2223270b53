#include "check/listen_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "text/ascii.hpp"

namespace userserver::check {

namespace {

const std::string topic = "listen port";

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

sockaddr_in ipv4Endpoint(const char* address, unsigned port) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &endpoint.sin_addr);
    return endpoint;
}

// Binds as the service's listener does (SO_REUSEADDR, every address) and
// lets go at once; the errno of a failed bind, 0 when it succeeded.
int bindError(unsigned port) {
    Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return errno;
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in endpoint = ipv4Endpoint("0.0.0.0", port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0) return errno;
    return 0;
}

// The reply to GET /health on the loopback address, or nothing when no
// reply came within two seconds.
std::optional<std::string> healthReply(unsigned port) {
    Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::nullopt;
    timeval limit{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in endpoint = ipv4Endpoint("127.0.0.1", port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0) return std::nullopt;
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return std::nullopt;
    std::string reply;
    char buffer[4096];
    // Two seconds for the whole head: a peer that sends a byte now and then
    // must not hold the check a second at a time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (reply.size() < 65536 && reply.find("\r\n\r\n") == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        timeval remaining{static_cast<time_t>(left.count() / 1000000),
                          static_cast<suseconds_t>(left.count() % 1000000)};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &remaining, sizeof remaining);
        ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (got <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    if (reply.empty()) return std::nullopt;
    return reply;
}

std::optional<unsigned> listenerUidOnThisHost(unsigned port) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::stringstream text;
        text << file.rdbuf();
        if (auto uid = listenerUid(text.str(), port)) return uid;
    }
    return std::nullopt;
}

std::string userText(unsigned uid) {
    std::string text = "uid " + std::to_string(uid);
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        text += " (" + std::string(found->pw_name) + ")";
    return text;
}

Item heldItem(unsigned port, std::optional<unsigned> uid) {
    const std::string who = uid ? userText(*uid) : "a user this process cannot see";
    const std::string choose = "set QBH_MESSAGE_LISTEN_PORT to another port, or to 0 for one the system picks";
    const std::string held = std::to_string(port) + " is held by ";
    auto reply = healthReply(port);
    auto poweredBy = reply ? replyHeader(*reply, "x-powered-by") : std::nullopt;
    if (!poweredBy || *poweredBy != "User-server")
        return problem(topic, held + "another program, of " + who + ", not a User-server: " + choose);
    if (uid && *uid == ::getuid())
        return ok(topic, held + "a User-server of this user, " + who +
                             ", that answers /health: the service is running already");
    return problem(topic, held + "the User-server of " + who +
                              ", which answers /health: notifications sent to this port reach that user's "
                              "desktop; " +
                              choose);
}

}  // namespace

std::optional<unsigned> listenerUid(std::string_view procNetTcp, unsigned port) {
    std::istringstream lines{std::string(procNetTcp)};
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned uid = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        std::size_t colon = local.rfind(':');
        if (colon == std::string::npos || state != "0A") continue;
        if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) return uid;
    }
    return std::nullopt;
}

std::optional<std::string> replyHeader(std::string_view reply, std::string_view name) {
    std::size_t end = reply.find("\r\n\r\n");
    if (end != std::string_view::npos) reply = reply.substr(0, end + 2);
    std::size_t lineStart = reply.find("\r\n");
    while (lineStart != std::string_view::npos && lineStart + 2 < reply.size()) {
        lineStart += 2;
        std::size_t lineEnd = reply.find("\r\n", lineStart);
        std::string_view line = reply.substr(lineStart, lineEnd - lineStart);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && text::equalsIgnoringAsciiCase(line.substr(0, colon), name)) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            return std::string(value);
        }
        lineStart = lineEnd;
    }
    return std::nullopt;
}

Item listenPortItem(std::int64_t port) {
    if (port == 0) return ok(topic, "0: the system picks a free port when the service starts");
    if (port < 0 || port > 65535)
        return problem(topic, "QBH_MESSAGE_LISTEN_PORT=" + std::to_string(port) +
                                  " is no TCP port: set it to a port from 1 to 65535, or to 0");
    const auto number = static_cast<unsigned>(port);
    const int error = bindError(number);
    if (error == 0) return ok(topic, std::to_string(number) + " is free");
    if (error == EADDRINUSE) return heldItem(number, listenerUidOnThisHost(number));
    std::string text = std::to_string(number) + " cannot be bound: " + std::strerror(error);
    if (error == EACCES) text += "; ports below 1024 need privileges: choose a port from 1024 up";
    return problem(topic, text);
}

}  // namespace userserver::check
