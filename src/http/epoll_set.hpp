#pragma once
// An epoll set of the listener's own, which the loop watches as one
// descriptor. It serves what Asio's registration of a socket cannot: the
// kernel's report of a hang-up behind unread bytes (EPOLLRDHUP), and
// connections that have sent nothing yet, which the loop need not know
// until their first byte comes.

#include <sys/epoll.h>

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace userserver::http {

class EpollSet {
public:
    // What a descriptor in the set stands for; told of its events.
    class Member {
    public:
        virtual void onEvents(std::uint32_t events) = 0;

    protected:
        ~Member() = default;
    };

    // The set is opened at once, so that the descriptors the service holds
    // do not change with the first one that is added.
    explicit EpollSet(const boost::asio::any_io_executor& executor);
    ~EpollSet();
    EpollSet(const EpollSet&) = delete;
    EpollSet& operator=(const EpollSet&) = delete;

    // Adds the descriptor, level-triggered and one-shot: what is already
    // there is reported at once, and each call reports once. False when the
    // system refused, or gave no set.
    bool add(int fd, std::uint32_t events, Member* member) { return watch(EPOLL_CTL_ADD, fd, events, member); }
    // The same for a descriptor already in the set: it waits anew.
    bool rearm(int fd, std::uint32_t events, Member* member) { return watch(EPOLL_CTL_MOD, fd, events, member); }
    // Takes the descriptor out. A member leaves the set before its
    // descriptor is closed: a number that a later connection gets must not
    // still be in the set as this one.
    void forget(int fd);
    // Why the system gave no set (an errno), 0 when it gave one.
    int openError() const { return openError_; }

    // The system calls that make and change a set. A test points them at
    // its own to make the set fail as a system under pressure does (out of
    // fs.epoll.max_user_watches, of descriptors, of memory).
    static inline int (*create)(int flags) = ::epoll_create1;
    static inline int (*control)(int set, int operation, int fd, epoll_event* event) = ::epoll_ctl;

private:
    bool watch(int operation, int fd, std::uint32_t events, Member* member);
    void waitForEvents();
    void takeEvents();

    // The set; empty when the system would not give one.
    std::optional<boost::asio::posix::stream_descriptor> set_;
    int openError_ = 0;
    bool waiting_ = false;
    // The rest of a full batch is taken on the loop's next turn; the turn
    // finds the set gone when `alive_` is.
    bool morePosted_ = false;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace userserver::http
