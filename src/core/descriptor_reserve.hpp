#pragma once
// Descriptors held back for the service's own outgoing connections: the bus
// connection of each notification and the registration's.
//
// Clients can take every descriptor the process may open. The listener then
// makes room by closing the connections that have waited longest, but an
// outgoing connection has no such way out: without a slot of its own, a
// flood of silent clients would turn each /notify into "Too many open
// files". So a few placeholder descriptors are opened at start. When a
// socket of ours finds no free slot, a placeholder is closed and the socket
// is made in its slot at once; when a socket of ours closes, its slot is
// taken back before the loop can accept a client into it. Everything runs
// on one thread, so nothing comes between the two steps.

#include <cerrno>
#include <cstddef>
#include <vector>

namespace userserver::core {

class DescriptorReserve {
public:
    static constexpr std::size_t defaultSize = 16;

    DescriptorReserve() = default;
    ~DescriptorReserve();
    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;

    // Holds back up to `size` slots from now on; as many as are free now.
    void fill(std::size_t size);

    // ::socket(), with a held-back slot when the process has none other
    // free. -1 with errno set when there is none at all.
    int socket(int domain, int type, int protocol);

    // Any call that opens a descriptor and fails as system calls do (-1,
    // errno), given a held-back slot when it finds none. One that closes
    // what it opened itself (getifaddrs) is to be followed by refill().
    template <class Call>
    int withSlot(Call&& call) {
        int result = call();
        while (result < 0 && (errno == EMFILE || errno == ENFILE) && release()) result = call();
        return result;
    }

    // ::close() for a descriptor of ours, then its slot held back again if
    // the reserve lacks one.
    int close(int fd);

    // After a descriptor of ours was closed elsewhere (by Asio): takes free
    // slots back up to the size.
    void refill();

    std::size_t held() const { return held_.size(); }

private:
    // Frees one held-back slot; false when none is held.
    bool release();

    std::vector<int> held_;
    std::size_t size_ = 0;
};

// The process's reserve; main fills it before the listener opens.
DescriptorReserve& descriptorReserve();

}  // namespace userserver::core
