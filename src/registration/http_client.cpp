/*
 * Runs HTTP requests through libcurl's multi interface on an Asio event loop. begin() hands curl a
 * transfer; curl answers through onTimer and onSocket, which set Asio waits, and when those fire
 * socketAction() lets curl go on. A finished transfer passes through finish() to complete(), which
 * wakes the coroutine waiting in exchange(). One State carries all of this and serves one exchange
 * at a time, under a time limit that starts with the client and covers its exchanges together.
 * Pending handlers hold the State weakly, so they do not keep it alive.
 */
#include "registration/http_client.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "registration/curl_library.hpp"
#include "text/time_text.hpp"

namespace userserver::registration {

namespace asio = boost::asio;

namespace {

// One socket that curl asked us to watch. The descriptor only borrows the
// file descriptor: curl opened it and curl closes it, so it is always
// released, never closed, by Asio.
struct SocketWatch {
    SocketWatch(const asio::any_io_executor& executor, curl_socket_t fd) : fd(fd), descriptor(executor, fd) {}
    curl_socket_t fd;
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    // One flag per direction, set while an Asio wait is pending, so that arm() does not start a
    // second one beside it.
    bool reading = false;
    bool writing = false;
    bool open = true;
};

std::string envValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

TimeLimitError::TimeLimitError(std::chrono::microseconds limit)
    : Failure("TimeoutException after " + text::durationText(limit) + ": Future not completed") {}

const std::string& userAgent() {
    static const std::string value =
        std::string("user-server/0.1 libcurl/") + curlLibrary().versionInfo(CURLVERSION_NOW)->version;
    return value;
}

struct HttpClient::State : std::enable_shared_from_this<HttpClient::State> {
    State(asio::any_io_executor executor, std::chrono::microseconds limit)
        : executor(executor), limit(limit), curlTimer(executor), limitTimer(executor), finishedSignal(executor) {}

    // If loading the library failed, api is null, but so are easy, headerList and multi, and no
    // call goes through it. The transfer has to leave the multi handle before that handle is
    // cleaned up.
    ~State() {
        releaseTransfer();
        if (multi != nullptr) api->multiCleanup(multi);
        // curl reports every socket it closes; anything left is released
        // here so Asio never closes a descriptor it does not own.
        for (auto& [fd, watch] : sockets) {
            watch->open = false;
            watch->descriptor.release();
        }
    }

    // Kept out of the constructor because weak_from_this() works only once a shared_ptr owns the
    // State. The limit begins to run here, before any request, so a redirect that the caller
    // follows on the same client shares it.
    void start() {
        api = &curlLibrary();
        multi = api->multiInit();
        if (multi == nullptr) throw HttpClientError("Could not create an HTTP client");
        api->multiSetopt(multi, CURLMOPT_SOCKETFUNCTION, &State::onSocket);
        api->multiSetopt(multi, CURLMOPT_SOCKETDATA, this);
        api->multiSetopt(multi, CURLMOPT_TIMERFUNCTION, &State::onTimer);
        api->multiSetopt(multi, CURLMOPT_TIMERDATA, this);
        limitTimer.expires_after(limit);
        limitTimer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->onTimeLimit();
        });
    }

    // Clears the last outcome, then configures a fresh easy handle. A handle that cannot be made
    // or added is reported through complete(), so exchange() finds it in `failure` like an error
    // of a running transfer.
    void begin(const HttpRequest& request) {
        finished = false;
        failure = nullptr;
        reply = HttpReply{};
        bodyTooLarge = false;
        errorBuffer[0] = '\0';
        // curl does not copy CURLOPT_POSTFIELDS, so the body is kept here and must stay unchanged
        // until releaseTransfer().
        requestBody = request.body;
        easy = api->easyInit();
        if (easy == nullptr) {
            complete(std::make_exception_ptr(HttpClientError("Could not create an HTTP request")));
            return;
        }
        for (const auto& header : request.headers) headerList = api->slistAppend(headerList, header.c_str());

        api->easySetopt(easy, CURLOPT_URL, request.url.c_str());
        api->easySetopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        api->easySetopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        // The path goes out as parsed; "//addClient" must stay as it is.
        api->easySetopt(easy, CURLOPT_PATH_AS_IS, 1L);
        if (request.method == "POST") {
            api->easySetopt(easy, CURLOPT_POST, 1L);
            api->easySetopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestBody.size()));
            api->easySetopt(easy, CURLOPT_POSTFIELDS, requestBody.data());
        } else {
            api->easySetopt(easy, CURLOPT_HTTPGET, 1L);
        }
        api->easySetopt(easy, CURLOPT_HTTPHEADER, headerList);
        api->easySetopt(easy, CURLOPT_USERAGENT, userAgent().c_str());
        // curl unpacks the reply itself, so the size limit in onBody counts decoded bytes.
        api->easySetopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
        // Redirects are the caller's business: only some are followed.
        api->easySetopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        // Nothing is kept for a later request: each registration starts clean.
        api->easySetopt(easy, CURLOPT_FORBID_REUSE, 1L);
        api->easySetopt(easy, CURLOPT_NOSIGNAL, 1L);
        // Both set, even when empty, so curl reads no proxy variable itself:
        // the caller has already applied its own rules.
        std::string proxy = request.proxy.empty() ? std::string() : "http://" + request.proxy;
        api->easySetopt(easy, CURLOPT_PROXY, proxy.c_str());
        api->easySetopt(easy, CURLOPT_NOPROXY, "");
        api->easySetopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        api->easySetopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        // Trust the same places that OpenSSL's own tools trust when told to.
        std::string caFile = envValue("SSL_CERT_FILE");
        std::string caDir = envValue("SSL_CERT_DIR");
        if (!caFile.empty()) api->easySetopt(easy, CURLOPT_CAINFO, caFile.c_str());
        if (!caDir.empty()) api->easySetopt(easy, CURLOPT_CAPATH, caDir.c_str());
        api->easySetopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
        api->easySetopt(easy, CURLOPT_WRITEFUNCTION, &State::onBody);
        api->easySetopt(easy, CURLOPT_WRITEDATA, this);
        api->easySetopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &State::onCloseSocket);
        api->easySetopt(easy, CURLOPT_CLOSESOCKETDATA, this);

        // This only queues the transfer: curl asks for a timer through onTimer, and its expiry
        // leads to the first socketAction().
        CURLMcode added = api->multiAddHandle(multi, easy);
        if (added != CURLM_OK) {
            releaseTransfer();
            complete(std::make_exception_ptr(HttpClientError(api->multiStrerror(added))));
        }
    }

    // Gives curl a turn: the arguments name a ready socket and its events, or CURL_SOCKET_TIMEOUT
    // and 0 for an expired timer. It must not be called from a curl callback, since curl refuses
    // such re-entry.
    void socketAction(curl_socket_t fd, int events) {
        int running = 0;
        api->multiSocketAction(multi, fd, events, &running);
        int queued = 0;
        while (CURLMsg* message = api->multiInfoRead(multi, &queued)) {
            // The result is copied into finish() before the handle is freed, which also ends the
            // message's life. easy is null afterwards, so no later message matches.
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) finish(message->data.result);
        }
    }

    // CURLE_OK means that a reply came, not that it was a good one: a 404 takes this branch too
    // and reaches the caller as reply.status.
    void finish(CURLcode result) {
        if (result == CURLE_OK) {
            api->easyGetinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
            char* contentType = nullptr;
            // This string and the redirect URL belong to the easy handle, so both are copied
            // before releaseTransfer().
            if (api->easyGetinfo(easy, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType != nullptr)
                reply.contentType = contentType;
            char* location = nullptr;
            if (api->easyGetinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
                reply.location = location;
            releaseTransfer();
            complete(nullptr);
            return;
        }
        std::string text;
        // Tested first, because stopping in onBody makes curl report only a failed write, which
        // would hide the reason.
        if (bodyTooLarge)
            text = "Reply body larger than " + std::to_string(maxReplyBodyBytes) + " bytes";
        else if (errorBuffer[0] != '\0')
            text = errorBuffer;
        else
            text = api->easyStrerror(result);
        releaseTransfer();
        complete(std::make_exception_ptr(HttpClientError(text)));
    }

    void onTimeLimit() {
        // Stays true, so later exchanges on this client fail at once. With no transfer running
        // there is nobody to tell, and the next exchange() throws.
        timedOut = true;
        // Abort at once: the connection is closed now, not when the peer
        // finally answers.
        if (easy == nullptr) return;
        releaseTransfer();
        complete(std::make_exception_ptr(TimeLimitError(limit)));
    }

    // Can be repeated, as each pointer is nulled. The order matters: the handle leaves the multi
    // handle, is freed, and only then the header list it points to goes.
    void releaseTransfer() {
        if (easy != nullptr) {
            api->multiRemoveHandle(multi, easy);
            api->easyCleanup(easy);
            easy = nullptr;
        }
        if (headerList != nullptr) {
            api->slistFreeAll(headerList);
            headerList = nullptr;
        }
    }

    // The waiting coroutine resumes from the loop, never from inside curl.
    void complete(std::exception_ptr error) {
        if (finished) return;
        finished = true;
        failure = error;
        finishedSignal.cancel();
    }

    void watch(curl_socket_t fd, int what) {
        auto found = sockets.find(fd);
        if (found == sockets.end()) found = sockets.emplace(fd, std::make_shared<SocketWatch>(executor, fd)).first;
        // The new directions replace the old ones. After a change from in to out the read wait is
        // still pending, and onReady() gives curl no event for it because the bit is gone.
        found->second->wanted = what;
        arm(found->second);
    }

    void forget(curl_socket_t fd) {
        auto found = sockets.find(fd);
        // curl may report a socket as removed and then close it; the second call finds nothing and
        // returns.
        if (found == sockets.end()) return;
        auto watch = found->second;
        sockets.erase(found);
        watch->open = false;
        watch->descriptor.release();  // cancels the pending waits
    }

    void arm(const std::shared_ptr<SocketWatch>& watch) {
        if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
            watch->reading = true;
            watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                         [weak = weak_from_this(), watch](boost::system::error_code ec) {
                                             // An Asio wait fires once; the flag is cleared first
                                             // so that arm(), called from onReady(), can start the
                                             // next.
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

    static void onReady(const std::weak_ptr<State>& weak, const std::shared_ptr<SocketWatch>& watch,
                        boost::system::error_code ec, int direction, int event) {
        if (!watch->open) return;
        auto self = weak.lock();
        if (!self) return;
        // An error on the descriptor is curl's to find out when it reads or
        // writes, so it is reported as readiness.
        if (ec == asio::error::operation_aborted) return;
        if (watch->wanted & direction) self->socketAction(watch->fd, ec ? CURL_CSELECT_ERR : event);
        // socketAction() may have made curl drop this socket, so `open` is tested again before a
        // new wait.
        if (watch->open) self->arm(watch);
    }

    // curl is C code that an exception must not cross, so a failure to watch the socket becomes
    // -1, which curl takes as an error.
    static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
        auto* self = static_cast<State*>(userp);
        try {
            if (what == CURL_POLL_REMOVE)
                self->forget(fd);
            else
                self->watch(fd, what);
        } catch (const std::exception&) {
            return -1;
        }
        return 0;
    }

    // One timer serves curl, and a new value replaces the old. -1 means no timer; 0 still goes
    // through the loop, so curl is not re-entered from its own callback.
    static int onTimer(CURLM*, long timeoutMs, void* userp) {
        auto* self = static_cast<State*>(userp);
        self->curlTimer.cancel();
        if (timeoutMs < 0) return 0;
        self->curlTimer.expires_after(std::chrono::milliseconds(timeoutMs));
        self->curlTimer.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
            if (ec) return;
            if (auto state = weak.lock()) state->socketAction(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    static int onCloseSocket(void* clientp, curl_socket_t fd) {
        // Asio has to let go of the descriptor before it is closed, or the number could be reused
        // while still registered.
        static_cast<State*>(clientp)->forget(fd);
        return ::close(fd);
    }

    static size_t onBody(char* data, size_t size, size_t count, void* userp) {
        auto* self = static_cast<State*>(userp);
        size_t bytes = size * count;
        // A body of exactly maxReplyBodyBytes passes; one byte more returns 0, fewer bytes than
        // offered, which makes curl abort the transfer.
        if (self->reply.body.size() + bytes > maxReplyBodyBytes) {
            self->bodyTooLarge = true;
            return 0;
        }
        self->reply.body.append(data, bytes);
        return bytes;
    }

    asio::any_io_executor executor;
    std::chrono::microseconds limit;
    const CurlLibrary* api = nullptr;
    CURLM* multi = nullptr;
    asio::steady_timer curlTimer;
    asio::steady_timer limitTimer;
    std::map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets;
    bool timedOut = false;

    // The transfer in flight.
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    std::string requestBody;
    HttpReply reply;
    bool bodyTooLarge = false;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // The outcome, and the timer the waiting coroutine sleeps on until it
    // is there.
    bool finished = true;
    std::exception_ptr failure;
    asio::steady_timer finishedSignal;
};

HttpClient::HttpClient(asio::any_io_executor executor, std::chrono::microseconds timeLimit)
    : state_(std::make_shared<State>(std::move(executor), timeLimit)) {
    state_->start();
}

HttpClient::~HttpClient() = default;

asio::awaitable<HttpReply> HttpClient::exchange(const HttpRequest& request) {
    // The copy keeps the State alive through the wait even if the HttpClient is destroyed
    // meanwhile.
    auto state = state_;
    if (state->timedOut) throw TimeLimitError(state->limit);
    state->begin(request);
    while (!state->finished) {
        // Set too far ahead to expire, so that complete() ends the wait with cancel(). If begin()
        // has already completed, the loop is not entered.
        state->finishedSignal.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ignored;
        co_await state->finishedSignal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (state->failure) std::rethrow_exception(state->failure);
    co_return std::move(state->reply);
}

}  // namespace userserver::registration
