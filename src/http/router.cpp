/*
 * Picks the handler for a request by method and path, and logs how each request went. In the
 * assembled pipeline, logRequest awaits Router::handle, which awaits the route's handler and then
 * applies the route's stage, if it has one, to the reply. Entries are tried in the order they were
 * added, and the first match wins. Routes must all be added before requests are served, because
 * handle keeps a reference into the entry vector while a handler is suspended.
 */
#include "http/router.hpp"

#include <chrono>
#include <memory>

#include "core/output.hpp"
#include "http/health.hpp"
#include "text/ascii.hpp"
#include "text/escape_controls.hpp"
#include "text/time_text.hpp"

namespace userserver::http {

void Router::get(std::string path, Handler handler) {
    // Passes copies, and has to come first: the GET line below moves path and handler away.
    add("HEAD", path, handler, stripBody);
    add("GET", std::move(path), std::move(handler));
}

void Router::post(std::string path, Handler handler) { add("POST", std::move(path), std::move(handler)); }

void Router::add(std::string method, std::string path, Handler handler, ReplyStage stage) {
    entries_.push_back(Entry{text::toUpperAscii(method), std::move(path), std::move(handler), std::move(stage)});
}

asio::awaitable<Reply> Router::handle(Request request) const {
    const std::string& method = request.method();
    for (const auto& entry : entries_) {
        if (entry.path != request.path() || !text::equalsIgnoringAsciiCase(entry.method, method)) continue;
        // The handle is given away here, and the source that method refers to may go with it, so
        // nothing after this line may read either.
        Reply reply = co_await entry.handler(std::move(request));
        if (entry.stage) reply = entry.stage(std::move(reply));
        co_return reply;
    }
    // Without a route there is no HEAD entry to strip the body.
    co_return text::equalsIgnoringAsciiCase(method, "HEAD") ? stripBody(notFoundReply()) : notFoundReply();
}

Reply notFoundReply() {
    Reply reply;
    reply.status = 404;
    reply.body = "Route not found";
    return reply;
}

Reply stripBody(Reply reply) {
    // The size must be taken before the body is cleared: the not-found reply declares 15. A length
    // already declared is kept, so stripping a reply twice does not turn it into 0.
    if (!reply.declaredLength) reply.declaredLength = reply.body.size();
    reply.body.clear();
    return reply;
}

std::string targetText(const Request& request) {
    // Built from the raw path, so an escape such as %0A stays as written, where the decoded path
    // would break the log line.
    std::string out = request.rawPath();
    if (!request.query().empty()) {
        out += '?';
        out += request.query();
    }
    return out;
}

std::string requestLogLine(std::chrono::system_clock::time_point start, std::chrono::microseconds elapsed,
                           const std::string& method, unsigned status, const std::string& target) {
    std::string line;
    line.reserve(64 + method.size() + target.size());
    text::appendIsoLocalTime(line, start);
    line += ' ';
    const std::size_t tookAt = line.size();
    text::appendDurationText(line, elapsed);
    // Right-aligns the duration in 15 columns: a text of 6 characters gets 9 spaces before it. A
    // longer one is left whole, and the test keeps the unsigned subtraction from wrapping.
    if (const std::size_t took = line.size() - tookAt; took < 15) line.insert(tookAt, 15 - took, ' ');
    line += ' ';
    line += method;
    // Pads the method to 7 columns, so GET is followed by 4 extra spaces.
    if (method.size() < 7) line.append(7 - method.size(), ' ');
    line += " [";
    line += std::to_string(status);
    line += "] ";
    line += target;
    line += '\n';
    return line;
}

namespace {

asio::awaitable<Reply> logRequest(std::shared_ptr<const Handler> inner, Request request) {
    const auto start = std::chrono::system_clock::now();
    // The wall clock gives the time to print, the steady one the duration, which a clock
    // adjustment therefore cannot distort.
    const auto stopwatch = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - stopwatch);
    };
    auto logLine = [&](unsigned status) {
        core::writeStdout(requestLogLine(start, elapsed(), request.method(), status, targetText(request)));
    };
    std::exception_ptr failure;
    try {
        // The handler gets a copy of the handle, since the log line and the catch block still read
        // the request afterwards.
        Reply reply = co_await (*inner)(request);
        // Asked only after the handler has run, because reading the body is what can set it.
        logLine(request.listenerStatus().value_or(reply.status));
        co_return reply;
    } catch (const std::exception& e) {
        failure = std::current_exception();
        // The client broke the request: the listener answers it, and that
        // is no failure of the handler.
        if (auto status = request.listenerStatus()) {
            logLine(*status);
            std::rethrow_exception(failure);
        }
        std::string entry = "[ERROR] ";
        entry += text::isoLocalTimeSpaced(start);
        entry += '\t';
        entry += text::durationText(elapsed());
        entry += '\t';
        entry += request.method();
        entry += '\t';
        entry += targetText(request);
        entry += '\n';
        text::appendEscapedControls(entry, core::textOf(e));
        entry += '\n';
        entry += core::stackTraceOf(e);
        entry += '\n';
        core::writeStdout(entry);
    }
    std::rethrow_exception(failure);
}

}  // namespace

Handler logRequests(Handler inner) {
    // Shared, not copied: each request's coroutine keeps it alive cheaply.
    return [inner = std::make_shared<const Handler>(std::move(inner))](Request request) {
        return logRequest(inner, std::move(request));
    };
}

Handler servicePipeline(Handler notify) {
    auto router = std::make_shared<Router>();
    router->get("/health", healthHandler);
    router->post("/notify", std::move(notify));
    // The coroutine of handle refers to the router without owning it. This capture does own it,
    // and logRequest holds the handler with the capture until the request is done.
    return logRequests([router](Request request) { return router->handle(std::move(request)); });
}

}  // namespace userserver::http
