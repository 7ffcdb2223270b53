#include "core/descriptor_reserve.hpp"

#include <cerrno>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace userserver::core {

DescriptorReserve::~DescriptorReserve() {
    for (int fd : held_) ::close(fd);
}

void DescriptorReserve::fill(std::size_t size) {
    size_ = size;
    refill();
}

void DescriptorReserve::refill() {
    held_.reserve(size_);
    while (held_.size() < size_) {
        // An eventfd: a slot that names no file and costs the kernel little.
        const int fd = ::eventfd(0, EFD_CLOEXEC);
        if (fd < 0) return;
        held_.push_back(fd);
    }
}

int DescriptorReserve::socket(int domain, int type, int protocol) {
    return withSlot([&] { return ::socket(domain, type, protocol); });
}

bool DescriptorReserve::release() {
    if (held_.empty()) return false;
    ::close(held_.back());
    held_.pop_back();
    return true;
}

int DescriptorReserve::close(int fd) {
    const int closed = ::close(fd);
    const int error = errno;
    refill();
    errno = error;
    return closed;
}

DescriptorReserve& descriptorReserve() {
    // Never destroyed: sockets may still close while statics go away.
    static DescriptorReserve* reserve = new DescriptorReserve();
    return *reserve;
}

}  // namespace userserver::core
