#include "http/hang_up_watch.hpp"

#include <sys/epoll.h>

namespace userserver::http {

void HangUpWatch::arm() {
    if (fd_ < 0) return;  // released: the socket is closed
    armed_ = true;
    hungUp_ = false;
    if (inSet_ ? set_.rearm(fd_, EPOLLRDHUP, this) : set_.add(fd_, EPOLLRDHUP, this)) inSet_ = true;
}

void HangUpWatch::leaveSet() {
    armed_ = false;
    if (inSet_) set_.forget(fd_);
    inSet_ = false;
}

void HangUpWatch::release() {
    leaveSet();
    fd_ = -1;
}

void HangUpWatch::onEvents(std::uint32_t /*events*/) {
    if (!armed_) return;  // a close between handlers is the reader's to see
    armed_ = false;
    hungUp_ = true;
    signal_.emit(boost::asio::cancellation_type::terminal);
}

}  // namespace userserver::http
