#pragma once
// curl's multi-socket interface driven by an Asio loop: curl says which
// sockets and which timeout it wants watched, Asio watches them and hands
// the events back. Nothing blocks the loop and no thread of ours is started.
// What a transfer asks of the server is not this bridge's business; it only
// moves easy handles to completion.

#include <curl/curl.h>

#include <functional>
#include <map>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http_client/curl_library.hpp"

namespace userserver::httpclient {

class MultiSocket : public std::enable_shared_from_this<MultiSocket> {
public:
    // Called from the loop, never from inside curl, when a transfer ends.
    using Done = std::function<void(CURL* easy, CURLcode result)>;

    // Throws HttpClientError when curl cannot make a multi handle.
    static std::shared_ptr<MultiSocket> create(boost::asio::any_io_executor executor, Done done);
    ~MultiSocket();
    MultiSocket(const MultiSocket&) = delete;
    MultiSocket& operator=(const MultiSocket&) = delete;

    // Starts driving the transfer; throws HttpClientError when curl refuses it.
    void add(CURL* easy);
    // Stops driving it; curl closes its connection unless it keeps it.
    void remove(CURL* easy);

    struct Watch;

private:
    MultiSocket(boost::asio::any_io_executor executor, Done done);

    void socketAction(curl_socket_t fd, int events);
    void watch(curl_socket_t fd, int what);
    void forget(curl_socket_t fd);
    void arm(const std::shared_ptr<Watch>& watch);
    static void onReady(const std::weak_ptr<MultiSocket>& weak, const std::shared_ptr<Watch>& watch,
                        boost::system::error_code ec, int direction, int event);
    static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*);
    static int onTimer(CURLM*, long timeoutMs, void* userp);
    static curl_socket_t onOpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address);
    static int onCloseSocket(void* clientp, curl_socket_t fd);

    boost::asio::any_io_executor executor_;
    Done done_;
    MultiHandle multi_;
    boost::asio::steady_timer curlTimer_;
    std::map<curl_socket_t, std::shared_ptr<Watch>> sockets_;
};

}  // namespace userserver::httpclient
