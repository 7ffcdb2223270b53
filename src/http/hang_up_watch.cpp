#include "http/hang_up_watch.hpp"

#include <sys/epoll.h>

#include <cerrno>

namespace userserver::http {

namespace asio = boost::asio;

// The set is opened with the listener, so that the descriptors the service
// holds do not change with the first request that is watched.
HangUpWatcher::HangUpWatcher(asio::any_io_executor executor) : executor_(std::move(executor)) {
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set >= 0) set_.emplace(executor_, set);
}

HangUpWatcher::~HangUpWatcher() = default;

bool HangUpWatcher::enable(int fd, HangUpWatch* watch, bool added) {
    if (!set_) return false;
    // Level-triggered and one-shot: a hang-up that is already there fires at
    // once, and each fires once per arming. Read readiness is not asked
    // for, so a client that only pipelines its next request stays quiet.
    epoll_event event{};
    event.events = EPOLLRDHUP | EPOLLONESHOT;
    event.data.ptr = watch;
    if (::epoll_ctl(set_->native_handle(), added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0) return false;
    if (!waiting_) waitForEvents();
    return true;
}

void HangUpWatcher::disable(int fd) {
    if (!set_) return;
    epoll_event unused{};
    ::epoll_ctl(set_->native_handle(), EPOLL_CTL_DEL, fd, &unused);
}

void HangUpWatcher::waitForEvents() {
    waiting_ = true;
    set_->async_wait(asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& ec) {
        // Aborted: the watcher is going away, and `this` with it. Any other
        // failure leaves the set unwatched until the next watch is armed.
        if (ec == asio::error::operation_aborted) return;
        waiting_ = false;
        if (ec) return;
        takeEvents();
    });
}

// Takes every event the set holds: the loop learns of the set becoming
// readable only on an edge, so what is left now would never be reported.
void HangUpWatcher::takeEvents() {
    constexpr int batch = 64;
    epoll_event events[batch];
    int n = 0;
    do {
        do n = ::epoll_wait(set_->native_handle(), events, batch, 0);
        while (n < 0 && errno == EINTR);
        // A watch that an event names is still in the set, so still alive:
        // it leaves the set before it goes, and nothing here ends another.
        for (int i = 0; i < n; ++i) static_cast<HangUpWatch*>(events[i].data.ptr)->onHangUp();
    } while (n == batch);
    waitForEvents();
}

void HangUpWatch::arm() {
    if (fd_ < 0) return;  // released: the socket is closed
    armed_ = true;
    hungUp_ = false;
    if (watcher_.enable(fd_, this, inSet_)) inSet_ = true;
}

void HangUpWatch::release() {
    armed_ = false;
    if (inSet_) watcher_.disable(fd_);
    inSet_ = false;
    fd_ = -1;
}

void HangUpWatch::onHangUp() {
    if (!armed_) return;  // a close between handlers is the reader's to see
    armed_ = false;
    hungUp_ = true;
    signal_.emit(asio::cancellation_type::terminal);
}

}  // namespace userserver::http
