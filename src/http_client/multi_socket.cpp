/*
 * Lets an Asio loop drive curl transfers. Through onSocket and onTimer curl says what to wait for;
 * arm and the timer start those waits, and their handlers feed the result back through
 * socketAction, which then reports finished transfers to done_. The sockets_ map holds one Watch
 * for each descriptor curl wants watched, and forget takes it out before the descriptor is closed.
 * Handlers hold the bridge weakly, so a pending wait does not keep it alive.
 */
#include "http_client/multi_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/descriptor_reserve.hpp"
#include "http_client/errors.hpp"

namespace userserver::httpclient {

namespace asio = boost::asio;

// One socket that curl asked us to watch. The descriptor only borrows the
// file descriptor: curl opened it and curl closes it, so it is always
// released, never closed, by Asio.
struct MultiSocket::Watch {
    Watch(const asio::any_io_executor& executor, curl_socket_t fd) : fd(fd), descriptor(executor, fd) {}
    curl_socket_t fd;
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    // Set while a wait in that direction is outstanding, so that arm starts at most one of each.
    bool reading = false;
    bool writing = false;
    // Cleared when the descriptor is released; a handler that still holds this Watch then leaves
    // curl alone.
    bool open = true;
};

// The object is owned by a shared_ptr before curl gets its address, because the callbacks use
// weak_from_this.
std::shared_ptr<MultiSocket> MultiSocket::create(asio::any_io_executor executor, Done done) {
    std::shared_ptr<MultiSocket> made(new MultiSocket(std::move(executor), std::move(done)));
    const CurlLibrary& api = curlLibrary();
    made->multi_.reset(api.multiInit());
    if (!made->multi_) throw HttpClientError("Could not create an HTTP client");
    CURLM* multi = made->multi_.get();
    api.multiSetopt(multi, CURLMOPT_SOCKETFUNCTION, &MultiSocket::onSocket);
    api.multiSetopt(multi, CURLMOPT_SOCKETDATA, made.get());
    api.multiSetopt(multi, CURLMOPT_TIMERFUNCTION, &MultiSocket::onTimer);
    api.multiSetopt(multi, CURLMOPT_TIMERDATA, made.get());
    return made;
}

MultiSocket::MultiSocket(asio::any_io_executor executor, Done done)
    : executor_(std::move(executor)), done_(std::move(done)), curlTimer_(executor_) {}

MultiSocket::~MultiSocket() {
    // Goes first, while sockets_ still exists: curl may close connections here and call back into
    // forget.
    multi_.reset();
    // curl reports every socket it closes; anything left is released here so
    // Asio never closes a descriptor it does not own.
    for (auto& [fd, watch] : sockets_) {
        watch->open = false;
        watch->descriptor.release();
    }
}

void MultiSocket::add(CURL* easy) {
    const CurlLibrary& api = curlLibrary();
    api.easySetopt(easy, CURLOPT_OPENSOCKETFUNCTION, &MultiSocket::onOpenSocket);
    api.easySetopt(easy, CURLOPT_OPENSOCKETDATA, this);
    api.easySetopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &MultiSocket::onCloseSocket);
    api.easySetopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    // No first step is made here: adding the handle makes curl ask for a timeout through onTimer,
    // and the transfer starts when that fires.
    CURLMcode added = api.multiAddHandle(multi_.get(), easy);
    if (added != CURLM_OK) throw HttpClientError(api.multiStrerror(added));
}

void MultiSocket::remove(CURL* easy) { curlLibrary().multiRemoveHandle(multi_.get(), easy); }

void MultiSocket::socketAction(curl_socket_t fd, int events) {
    const CurlLibrary& api = curlLibrary();
    int running = 0;
    api.multiSocketAction(multi_.get(), fd, events, &running);
    int queued = 0;
    while (CURLMsg* message = api.multiInfoRead(multi_.get(), &queued)) {
        // Both values are read from the message before done_ runs, since done_ may remove the
        // handle and the message does not survive that.
        if (message->msg == CURLMSG_DONE) done_(message->easy_handle, message->data.result);
    }
}

void MultiSocket::watch(curl_socket_t fd, int what) {
    auto found = sockets_.find(fd);
    if (found == sockets_.end()) found = sockets_.emplace(fd, std::make_shared<Watch>(executor_, fd)).first;
    // A socket already known keeps its Watch and any wait in progress; only the wanted directions
    // change.
    found->second->wanted = what;
    arm(found->second);
}

void MultiSocket::forget(curl_socket_t fd) {
    auto found = sockets_.find(fd);
    if (found == sockets_.end()) return;
    // This copy keeps the Watch alive after the erase, for the two lines that still use it.
    auto watch = found->second;
    sockets_.erase(found);
    watch->open = false;
    watch->descriptor.release();  // cancels the pending waits
}

void MultiSocket::arm(const std::shared_ptr<Watch>& watch) {
    if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
        watch->reading = true;
        watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                     [weak = weak_from_this(), watch](boost::system::error_code ec) {
                                         // Cleared before onReady, or the arm at its end would
                                         // take this finished wait for a pending one.
                                         watch->reading = false;
                                         onReady(weak, watch, ec, CURL_POLL_IN, CURL_CSELECT_IN);
                                     });
    }
    if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
        watch->writing = true;
        watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                     [weak = weak_from_this(), watch](boost::system::error_code ec) {
                                         watch->writing = false;
                                         onReady(weak, watch, ec, CURL_POLL_OUT, CURL_CSELECT_OUT);
                                     });
    }
}

void MultiSocket::onReady(const std::weak_ptr<MultiSocket>& weak, const std::shared_ptr<Watch>& watch,
                          boost::system::error_code ec, int direction, int event) {
    if (!watch->open) return;
    auto self = weak.lock();
    if (!self) return;
    // An error on the descriptor is curl's to find out when it reads or
    // writes, so it is reported as readiness.
    if (ec == asio::error::operation_aborted) return;
    // The wish may have changed during the wait. If curl went from CURL_POLL_OUT (2) to
    // CURL_POLL_IN (1), a write wait that still completes gives 1 & 2 = 0 and is not passed on.
    if (watch->wanted & direction) self->socketAction(watch->fd, ec ? CURL_CSELECT_ERR : event);
    // Checked again because curl may have dropped this socket during socketAction. Each async_wait
    // reports once, so a socket still wanted needs a new one.
    if (watch->open) self->arm(watch);
}

int MultiSocket::onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<MultiSocket*>(userp);
    try {
        if (what == CURL_POLL_REMOVE)
            self->forget(fd);
        else
            self->watch(fd, what);
    } catch (const std::exception&) {
        // An exception must not unwind through curl's C code, so it becomes the callback's error
        // result.
        return -1;
    }
    return 0;
}

int MultiSocket::onTimer(CURLM*, long timeoutMs, void* userp) {
    auto* self = static_cast<MultiSocket*>(userp);
    self->curlTimer_.cancel();
    // A negative timeout, which curl sends as -1, means no timer at all, so cancelling the old one
    // is enough.
    if (timeoutMs < 0) return 0;
    self->curlTimer_.expires_after(std::chrono::milliseconds(timeoutMs));
    // Even a timeout of 0 goes through the loop, since curl must not be entered again from inside
    // its own callback.
    self->curlTimer_.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->socketAction(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
}

// The registration's sockets come out of the descriptor reserve like the
// bus's: clients holding every other descriptor must not stop it.
curl_socket_t MultiSocket::onOpenSocket(void*, curlsocktype, curl_sockaddr* address) {
    const int fd =
        core::descriptorReserve().socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int MultiSocket::onCloseSocket(void* clientp, curl_socket_t fd) {
    // Comes before the close: the system may give the same number to the next socket, and watch
    // would then find the stale entry. When onSocket has already removed it, this does nothing.
    static_cast<MultiSocket*>(clientp)->forget(fd);
    return core::descriptorReserve().close(fd);
}

}  // namespace userserver::httpclient
