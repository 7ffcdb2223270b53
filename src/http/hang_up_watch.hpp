#pragma once
// Notices a client that closes or resets its connection while its request
// is being handled, so that what the handler waits on (a bus call) is given
// up at once rather than when it answers.
//
// A read or a peek cannot tell: once a pipelined byte of the next request
// is waiting, every peek sees that byte and a close behind it stays hidden.
// The kernel reports the close itself as EPOLLRDHUP, whatever unread bytes
// come before it; Asio's own registration of a socket does not ask for it,
// so the watched sockets sit in an epoll set of their own that the loop
// watches as one descriptor.

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace userserver::http {

class HangUpWatch;

// The epoll set shared by the watches of one loop. It must outlive them.
class HangUpWatcher {
public:
    explicit HangUpWatcher(boost::asio::any_io_executor executor);
    ~HangUpWatcher();
    HangUpWatcher(const HangUpWatcher&) = delete;
    HangUpWatcher& operator=(const HangUpWatcher&) = delete;

private:
    friend class HangUpWatch;

    // EPOLL_CTL_ADD or _MOD of the socket, one-shot; false when the system
    // refused (the watch then cannot report, and the handler runs unwatched).
    bool enable(int fd, HangUpWatch* watch, bool added);
    void disable(int fd);
    void waitForEvents();
    void takeEvents();

    boost::asio::any_io_executor executor_;
    // The set; empty when the system would not give one.
    std::optional<boost::asio::posix::stream_descriptor> set_;
    bool waiting_ = false;
};

// The watch over one connection's socket. While armed, a hang-up (the peer's
// close or half-close, a reset) emits a terminal cancellation on slot(); a
// hang-up that came before arm() is reported by it. Disarmed, the watch
// reports nothing, so a close seen after the handler finished, or before the
// next one started, never cancels the wrong request.
class HangUpWatch {
public:
    HangUpWatch(HangUpWatcher& watcher, int fd) : watcher_(watcher), fd_(fd) {}
    ~HangUpWatch() { release(); }
    HangUpWatch(const HangUpWatch&) = delete;
    HangUpWatch& operator=(const HangUpWatch&) = delete;

    // Where the cancellation goes: bound to the coroutine that runs handlers.
    boost::asio::cancellation_slot slot() { return signal_.slot(); }

    void arm();
    void disarm() { armed_ = false; }
    bool armed() const { return armed_; }
    // The client hung up while the watch was armed (since the last clear()).
    bool hungUp() const { return hungUp_; }
    void clear() { hungUp_ = false; }

    // Leaves the set. Called before the socket is closed: a descriptor number
    // that a later connection gets must not still be in the set as this one.
    void release();

private:
    friend class HangUpWatcher;
    void onHangUp();

    HangUpWatcher& watcher_;
    int fd_;
    bool inSet_ = false;
    bool armed_ = false;
    bool hungUp_ = false;
    boost::asio::cancellation_signal signal_;
};

}  // namespace userserver::http
