#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/descriptor_reserve.hpp"

using namespace userserver::core;

namespace {

// The steps of the child below; it exits with the number of the first one
// that did not hold, 0 when all did.
int exhaustThenUseTheReserve() {
    rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    DescriptorReserve reserve;
    reserve.fill(2);
    if (reserve.held() != 2) return 2;
    // Clients take every other slot.
    while (::eventfd(0, EFD_CLOEXEC) >= 0) {
    }
    if (errno != EMFILE) return 3;
    const int first = reserve.socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int second = reserve.socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (first < 0 || second < 0 || reserve.held() != 0) return 4;
    if (reserve.socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) >= 0 || errno != EMFILE) return 5;
    // A socket of ours that closes gives its slot back to the reserve, not
    // to whoever asks next.
    if (reserve.close(first) != 0 || reserve.held() != 1) return 6;
    if (::eventfd(0, EFD_CLOEXEC) >= 0 || errno != EMFILE) return 7;
    if (reserve.socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) < 0) return 8;
    return 0;
}

}  // namespace

// In a child process: the limit and the exhaustion stay out of the tests'
// own process.
TEST(DescriptorReserve, OurSocketsFindASlotWhenEveryOtherIsTaken) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(exhaustThenUseTheReserve());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the first step that did not hold";
}
