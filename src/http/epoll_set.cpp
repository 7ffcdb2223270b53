#include "http/epoll_set.hpp"

#include <sys/epoll.h>

#include <cerrno>

#include <boost/asio/post.hpp>

#include "http/server_limits.hpp"

namespace userserver::http {

namespace asio = boost::asio;

EpollSet::EpollSet(const asio::any_io_executor& executor) {
    const int set = create(EPOLL_CLOEXEC);
    if (set >= 0)
        set_.emplace(executor, set);
    else
        openError_ = errno;
}

EpollSet::~EpollSet() = default;

bool EpollSet::watch(int operation, int fd, std::uint32_t events, Member* member) {
    if (!set_) return false;
    epoll_event event{};
    event.events = events | EPOLLONESHOT;
    event.data.ptr = member;
    if (control(set_->native_handle(), operation, fd, &event) != 0) return false;
    if (!waiting_) waitForEvents();
    return true;
}

void EpollSet::forget(int fd) {
    if (!set_) return;
    epoll_event unused{};
    control(set_->native_handle(), EPOLL_CTL_DEL, fd, &unused);
}

void EpollSet::waitForEvents() {
    waiting_ = true;
    set_->async_wait(asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& ec) {
        // Aborted: the set is going away, and `this` with it. Any other
        // failure leaves the set unwatched until the next watch() call.
        if (ec == asio::error::operation_aborted) return;
        waiting_ = false;
        if (ec) return;
        takeEvents();
    });
}

// Takes the events the set holds, a batch a turn: the loop learns of the
// set becoming readable only on an edge, so what is left is taken on the
// next turn, after what this batch set going has run (thousands of arrivals
// that each make room by closing others would otherwise keep every closed
// connection alive until the last of them).
void EpollSet::takeEvents() {
    constexpr int batch = ServerLimits::eventBatch;
    epoll_event events[batch];
    int n = 0;
    do n = ::epoll_wait(set_->native_handle(), events, batch, 0);
    while (n < 0 && errno == EINTR);
    // A member that an event names is still in the set, so still alive:
    // it leaves the set before it goes, and what a member does when told
    // ends no other member at once.
    for (int i = 0; i < n; ++i) static_cast<Member*>(events[i].data.ptr)->onEvents(events[i].events);
    if (n == batch) {
        if (!morePosted_) {
            morePosted_ = true;
            asio::post(set_->get_executor(), [this, alive = std::weak_ptr<char>(alive_)] {
                if (alive.expired()) return;
                morePosted_ = false;
                takeEvents();
            });
        }
        return;
    }
    // A member told of its events may have added or rearmed a descriptor,
    // which started the wait already.
    if (!waiting_) waitForEvents();
}

}  // namespace userserver::http
