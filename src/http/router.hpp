#pragma once
// The route table and the request-log stage of the request pipeline.

#include <functional>
#include <string>
#include <vector>

#include "http/message.hpp"

namespace userserver::http {

// Applied to a handler's reply before it leaves the router.
using ReplyStage = std::function<Reply(Reply)>;

class Router {
public:
    // Adds the GET route and, right before it, a HEAD route for the same path
    // and handler whose replies lose their body.
    void get(std::string path, Handler handler);
    void post(std::string path, Handler handler);
    void add(std::string method, std::string path, Handler handler, ReplyStage stage = {});

    // The reply of the first entry whose method equals the request's method
    // in upper case and whose path equals the request path exactly; the
    // not-found reply when none does.
    asio::awaitable<Reply> handle(Request request) const;

    struct Entry {
        std::string method;
        std::string path;
        Handler handler;
        ReplyStage stage;
    };
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

// 404 with the body "Route not found" and no content type of its own.
Reply notFoundReply();

// Keeps the status and every header, content-length included, and drops the
// body.
Reply stripBody(Reply reply);

// The request-log stage: writes one line per request to standard output once
// the reply is ready, with the status that is sent (the listener's, when it
// answers in the handler's place), or an "[ERROR] " entry when the inner
// handler fails (and then lets the failure go on).
Handler logRequests(Handler inner);

// The request-log line for a finished request.
std::string requestLogLine(std::chrono::system_clock::time_point start, std::chrono::microseconds elapsed,
                           const std::string& method, unsigned status, const std::string& target);

// The service's request pipeline: the request log around the route table,
// GET and HEAD /health, and POST /notify to the given handler.
Handler servicePipeline(Handler notify);

// The path as received, with "?" and the query when the query is not empty.
std::string targetText(const Request& request);

}  // namespace userserver::http
