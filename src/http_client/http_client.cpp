#include "http_client/http_client.hpp"

#include <curl/curl.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/environment.hpp"
#include "core/version.hpp"
#include "http_client/curl_library.hpp"
#include "http_client/multi_socket.hpp"

namespace userserver::httpclient {

namespace asio = boost::asio;

const std::string& userAgent() {
    static const std::string value = std::string("user-server/" USER_SERVER_VERSION_MAJOR_MINOR " libcurl/") +
                                     curlLibrary().versionInfo(CURLVERSION_NOW)->version;
    return value;
}

struct HttpClient::State : std::enable_shared_from_this<HttpClient::State> {
    State(asio::any_io_executor executor, std::chrono::microseconds limit)
        : executor(executor), limit(limit), limitTimer(executor), finishedSignal(executor) {}

    ~State() { releaseTransfer(); }

    void start() {
        api = &curlLibrary();
        // The bridge outlives no client: it is owned here alone, so the raw
        // pointer in its callback stays valid.
        multi = MultiSocket::create(executor, [this](CURL* done, CURLcode result) {
            if (done == easy.get()) finish(result);
        });
        limitTimer.expires_after(limit);
        limitTimer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->onTimeLimit();
        });
    }

    void begin(HttpRequest request) {
        finished = false;
        failure = nullptr;
        reply = HttpReply{};
        bodyTooLarge = false;
        errorBuffer[0] = '\0';
        current = std::move(request);
        try {
            prepare();
            multi->add(easy.get());
        } catch (const std::exception&) {
            releaseTransfer();
            complete(std::current_exception());
        }
    }

    void prepare() {
        easy.reset(api->easyInit());
        if (!easy) throw HttpClientError("Could not create an HTTP request");
        CURL* handle = easy.get();
        for (const auto& header : current.headers) append(headerList, header.c_str());

        api->easySetopt(handle, CURLOPT_URL, current.url.c_str());
        api->easySetopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
        api->easySetopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        // The path goes out as parsed; "//addClient" must stay as it is.
        api->easySetopt(handle, CURLOPT_PATH_AS_IS, 1L);
        if (current.connectOnly) {
            api->easySetopt(handle, CURLOPT_CONNECT_ONLY, 1L);
        } else if (current.method == "POST") {
            api->easySetopt(handle, CURLOPT_POST, 1L);
            api->easySetopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(current.body.size()));
            api->easySetopt(handle, CURLOPT_POSTFIELDS, current.body.data());
        } else {
            api->easySetopt(handle, CURLOPT_HTTPGET, 1L);
        }
        api->easySetopt(handle, CURLOPT_HTTPHEADER, headerList.get());
        api->easySetopt(handle, CURLOPT_USERAGENT, userAgent().c_str());
        api->easySetopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
        // Redirects are the caller's business: only some are followed.
        api->easySetopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        // Nothing is kept for a later request: each registration starts clean.
        api->easySetopt(handle, CURLOPT_FORBID_REUSE, 1L);
        api->easySetopt(handle, CURLOPT_NOSIGNAL, 1L);
        api->easySetopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        api->easySetopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        // Trust the same places that OpenSSL's own tools trust when told to.
        // Unset and empty alike leave the library's own default.
        caFile = core::environmentValue("SSL_CERT_FILE").value_or("");
        caDir = core::environmentValue("SSL_CERT_DIR").value_or("");
        if (!caFile.empty()) api->easySetopt(handle, CURLOPT_CAINFO, caFile.c_str());
        if (!caDir.empty()) api->easySetopt(handle, CURLOPT_CAPATH, caDir.c_str());
        useProxy();
        api->easySetopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
        api->easySetopt(handle, CURLOPT_WRITEFUNCTION, &State::onBody);
        api->easySetopt(handle, CURLOPT_WRITEDATA, this);
    }

    void useProxy() {
        CURL* handle = easy.get();
        // Both set, even when empty, so curl reads no proxy variable itself:
        // the caller has already applied its own rules. The address carries
        // no user-info, so no error text of curl's can show a password.
        proxyUrl.clear();
        if (current.proxy) proxyUrl = (current.proxy->tls ? "https://" : "http://") + current.proxy->address;
        api->easySetopt(handle, CURLOPT_PROXY, proxyUrl.c_str());
        api->easySetopt(handle, CURLOPT_NOPROXY, "");
        if (!current.proxy) return;
        if (current.proxy->user) {
            api->easySetopt(handle, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
            api->easySetopt(handle, CURLOPT_PROXYUSERNAME, current.proxy->user->c_str());
            api->easySetopt(handle, CURLOPT_PROXYPASSWORD, current.proxy->password.c_str());
        }
        if (current.proxy->tls) {
            api->easySetopt(handle, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
            api->easySetopt(handle, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
            if (!caFile.empty()) api->easySetopt(handle, CURLOPT_PROXY_CAINFO, caFile.c_str());
            if (!caDir.empty()) api->easySetopt(handle, CURLOPT_PROXY_CAPATH, caDir.c_str());
        }
    }

    void finish(CURLcode result) {
        if (result == CURLE_OK) {
            api->easyGetinfo(easy.get(), CURLINFO_RESPONSE_CODE, &reply.status);
            char* contentType = nullptr;
            if (api->easyGetinfo(easy.get(), CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType != nullptr)
                reply.contentType = contentType;
            char* location = nullptr;
            if (api->easyGetinfo(easy.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
                reply.location = location;
            releaseTransfer();
            complete(nullptr);
            return;
        }
        std::string text;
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
        timedOut = true;
        // Abort at once: the connection is closed now, not when the peer
        // finally answers.
        if (!easy) return;
        releaseTransfer();
        complete(std::make_exception_ptr(TimeLimitError(limit)));
    }

    void releaseTransfer() {
        if (easy) {
            multi->remove(easy.get());
            easy.reset();
        }
        headerList.reset();
    }

    // The waiting coroutine resumes from the loop, never from inside curl.
    void complete(std::exception_ptr error) {
        if (finished) return;
        finished = true;
        failure = error;
        finishedSignal.cancel();
    }

    static size_t onBody(char* data, size_t size, size_t count, void* userp) {
        auto* self = static_cast<State*>(userp);
        size_t bytes = size * count;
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
    asio::steady_timer limitTimer;
    bool timedOut = false;
    // Declared before the transfer so that it is destroyed after it.
    std::shared_ptr<MultiSocket> multi;

    // The transfer in flight, and the texts curl was given pointers to.
    HttpRequest current;
    EasyHandle easy;
    StringList headerList;
    std::string proxyUrl;
    std::string caFile;
    std::string caDir;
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

asio::awaitable<HttpReply> HttpClient::exchange(HttpRequest request) {
    auto state = state_;
    if (state->timedOut) throw TimeLimitError(state->limit);
    state->begin(std::move(request));
    while (!state->finished) {
        state->finishedSignal.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ignored;
        co_await state->finishedSignal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (state->failure) std::rethrow_exception(state->failure);
    co_return std::move(state->reply);
}

}  // namespace userserver::httpclient
