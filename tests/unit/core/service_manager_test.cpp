#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/service_manager.hpp"

using userserver::core::notifyServiceManager;
using userserver::core::sendServiceManagerDatagram;

namespace {

// A datagram socket in the manager's place, bound to `name` ("@..." is
// abstract); receive() waits at most one second.
class ManagerSocket {
public:
    explicit ManagerSocket(const std::string& name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        if (name.front() == '@')
            address.sun_path[0] = '\0';
        else
            path_ = name;
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
        timeval limit{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~ManagerSocket() {
        ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    std::string receive() {
        char buffer[512];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n < 0 ? std::string("<nothing>") : std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    int fd_ = -1;
    std::string path_;
};

std::string uniqueName(const char* start) {
    return std::string(start) + "us-notify-test-" + std::to_string(::getpid());
}

}  // namespace

TEST(ServiceManager, ReachesAPathAndAnAbstractName) {
    for (const std::string& name : {uniqueName("/tmp/"), uniqueName("@")}) {
        ManagerSocket manager(name);
        EXPECT_TRUE(sendServiceManagerDatagram(name, "READY=1\nSTATUS=up")) << name;
        EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=up") << name;
    }
}

TEST(ServiceManager, RefusesAddressesThatNameNoSocket) {
    const std::string tooLong = "/tmp/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
    for (const std::string& address : {std::string(), std::string("relative/socket"), tooLong,
                                       std::string("vsock:2:1234"), uniqueName("/tmp/absent-")}) {
        EXPECT_FALSE(sendServiceManagerDatagram(address, "READY=1")) << address;
    }
}

TEST(ServiceManager, FollowsNotifySocket) {
    const std::string name = uniqueName("@env-");
    ManagerSocket manager(name);
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(notifyServiceManager("READY=1"));
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_TRUE(notifyServiceManager("STOPPING=1"));
    EXPECT_EQ(manager.receive(), "STOPPING=1");
    ::unsetenv("NOTIFY_SOCKET");
}
