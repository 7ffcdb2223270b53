#pragma once
// Notices a client that closes or resets its connection while its request
// is being handled, so that what the handler waits on (a bus call) is given
// up at once rather than when it answers.
//
// A read or a peek cannot tell: once a pipelined byte of the next request
// is waiting, every peek sees that byte and a close behind it stays hidden.
// The kernel reports the close itself as EPOLLRDHUP, whatever unread bytes
// come before it; Asio's own registration of a socket does not ask for it,
// so the watched sockets sit in the listener's epoll set (epoll_set.hpp).

#include <sys/epoll.h>

#include <cstdint>

#include <boost/asio/cancellation_signal.hpp>

#include "http/epoll_set.hpp"

namespace userserver::http {

// The watch over one connection's socket. While armed, a hang-up (the peer's
// close or half-close, a reset) emits a terminal cancellation on slot(); a
// hang-up that came before arm() is reported by it. Disarmed, the watch
// reports nothing, so a close seen after the handler finished, or before the
// next one started, never cancels the wrong request.
class HangUpWatch final : private EpollSet::Member {
public:
    HangUpWatch(EpollSet& set, int fd) : set_(set), fd_(fd) {}
    ~HangUpWatch() { release(); }
    HangUpWatch(const HangUpWatch&) = delete;
    HangUpWatch& operator=(const HangUpWatch&) = delete;

    // Where the cancellation goes: bound to the coroutine that runs handlers.
    boost::asio::cancellation_slot slot() { return signal_.slot(); }

    // Read readiness is not asked for, so a client that only pipelines its
    // next request stays quiet. When the system refuses, the watch cannot
    // report, and the handler runs unwatched.
    void arm() {
        if (fd_ < 0) return;  // released: the socket is closed
        armed_ = true;
        hungUp_ = false;
        if (inSet_ ? set_.rearm(fd_, EPOLLRDHUP, this) : set_.add(fd_, EPOLLRDHUP, this)) inSet_ = true;
    }
    void disarm() { armed_ = false; }
    bool armed() const { return armed_; }
    // The client hung up while the watch was armed (since the last clear()).
    bool hungUp() const { return hungUp_; }
    void clear() { hungUp_ = false; }

    // Leaves the set, and may arm again later.
    void leaveSet() {
        armed_ = false;
        if (inSet_) set_.forget(fd_);
        inSet_ = false;
    }
    // Leaves the set for good. Called before the socket is closed.
    void release() {
        leaveSet();
        fd_ = -1;
    }
    // Whether the set holds the descriptor for it.
    bool inSet() const { return inSet_; }
    // The set's registration of the descriptor, if it had one, is another
    // member's now: the watch is done, and leaves the registration be.
    void handOver() {
        armed_ = false;
        inSet_ = false;
        fd_ = -1;
    }

private:
    void onEvents(std::uint32_t events) override;

    EpollSet& set_;
    int fd_;
    bool inSet_ = false;
    bool armed_ = false;
    bool hungUp_ = false;
    boost::asio::cancellation_signal signal_;
};

}  // namespace userserver::http
