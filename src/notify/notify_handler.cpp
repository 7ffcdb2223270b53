#include "notify/notify_handler.hpp"

#include <memory>
#include <optional>
#include <string>

#include "core/failure.hpp"
#include "dbus/errors.hpp"
#include "http/fault_report.hpp"
#include "logging/logger.hpp"
#include "notify/field_error.hpp"
#include "text/ascii.hpp"
#include "text/charset.hpp"
#include "text/json_reader.hpp"
#include "text/media_type.hpp"

namespace userserver::notify {

namespace {

// The media type itself is not looked at: any type, or none, is read with
// the charset it names, and UTF-8 when it names none we know.
text::Charset bodyCharset(const http::Request& request) {
    return text::charsetOfContentType(request.header("content-type"), text::Charset::Utf8);
}

http::Reply detailReply(unsigned status, std::string detail) {
    return http::jsonReply(status, text::JsonObject{{"detail", text::Json(std::move(detail))}});
}

// A client that closes or resets its connection within the body, as often
// as it likes.
constexpr http::RequestFault lostBodies{[](std::uint64_t count) {
    logging::log().severe("my /notify failed for " + std::to_string(count) +
                          " more requests whose client left within the body; only the first of them were "
                          "reported");
}};

http::Reply internalError(const std::exception& e, bool record) {
    std::string text = core::textOf(e);
    if (record) logging::log().severe("my /notify failed " + text, text, core::stackTraceOf(e));
    return detailReply(500, "Internal error: " + text);
}

// Every failure of a request ends here as a reply. Text that cannot be read
// (the body, its content type, the bus address) and bodies too large are
// answered without a record; every other failure gets a SEVERE one, a D-Bus
// error without a stack trace since its name already tells where it came
// from. Faults the client can repeat at will are recorded for the first few
// of an episode only, which the request's listener counts (`record` is false
// for one its episode counts).
http::Reply failureReply(const http::Request& request, std::exception_ptr failure, bool record = true) {
    try {
        std::rethrow_exception(failure);
    } catch (const CountedFault& e) {
        return failureReply(request, e.fault(), false);
    } catch (const http::BodyTooLarge& e) {
        // The listener is open to the network: one request must not be able
        // to take the user's memory, so large bodies are never read whole.
        return detailReply(413, e.text());
    } catch (const http::BodyBudgetExhausted& e) {
        // Many large bodies arrive at once (the listener logs the episode):
        // a refusal the client can act on, like the one for a busy desktop.
        auto reply = detailReply(503, e.text());
        reply.headers.emplace_back("retry-after", std::to_string(busyRetryAfterSeconds));
        return reply;
    } catch (const http::BodyStalled& e) {
        // The client stopped sending its body; its connection closes.
        return detailReply(408, e.text());
    } catch (const core::FormatError& e) {
        return detailReply(422, e.text());
    } catch (const dbus::CallCancelled& e) {
        // The client closed its connection while the call waited, so this
        // reply goes nowhere; 499 (as nginx logs it) only tells the request
        // log why the call ended. Nothing failed on our side.
        return detailReply(499, e.text());
    } catch (const dbus::DBusError& e) {
        std::string message = "DBus error: " + e.text();
        logging::log().severe(message);
        return detailReply(500, std::move(message));
    } catch (const http::BodyLost& e) {
        return internalError(e, record && request.clientFault(lostBodies));
    } catch (const std::exception& e) {
        return internalError(e, record);
    } catch (...) {
        const std::string text = "unknown failure";
        logging::log().severe("my /notify failed " + text, text, core::currentStackTrace());
        return detailReply(500, "Internal error: " + text);
    }
}

// Browsers send Origin on every cross-origin request and on every POST, and
// Sec-Fetch-Site on every request they make; the message proxy and
// command-line clients send neither. A web page can post here without a
// preflight (a no-cors fetch, a text/plain form, a beacon), and since any
// media type is read as JSON, such a request would show a notification the
// user never asked for. It is refused before its body is read. No record:
// a page could fill the log this way; the request log shows the 403.
std::optional<http::Reply> browserRefusal(const http::Request& request) {
    if (request.header("origin"))
        return detailReply(403, "Requests from web pages are not accepted: the request carries an Origin header");
    if (auto site = request.header("sec-fetch-site"); site && !text::equalsIgnoringAsciiCase(*site, "none"))
        return detailReply(403,
                           "Requests from web pages are not accepted: the request carries a Sec-Fetch-Site header");
    return std::nullopt;
}

// Bus calls in flight for one handler. A notification service that stops
// answering would otherwise collect one bus connection, one client
// connection and one request per POST until the process runs out of
// descriptors. The limit being reached and calls flowing again are logged
// once each per episode, not per refused request.
class CallGate {
public:
    explicit CallGate(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}

    bool full() const { return inFlight_ >= limit_; }

    http::Reply refuse() {
        saturated_.begin([&] {
            return "The notification service does not answer: " + std::to_string(inFlight_) +
                   " notifications wait for it; /notify answers 503 until they complete";
        });
        auto reply = detailReply(503,
                                 "Too many notifications wait for the desktop's notification service; "
                                 "try again later");
        reply.headers.emplace_back("retry-after", std::to_string(busyRetryAfterSeconds));
        return reply;
    }

    void enter() { ++inFlight_; }

    // Calls flow again once half the limit is free, so a service that
    // answers one call now and then does not log a pair of lines for each.
    void leave() {
        --inFlight_;
        if (inFlight_ <= limit_ / 2) {
            saturated_.end([&] {
                return "The notification service answers again: " + std::to_string(inFlight_) +
                       " notifications wait for it";
            });
        }
    }

private:
    std::size_t limit_;
    std::size_t inFlight_ = 0;
    logging::Episode saturated_;
};

// Holds a place at the gate for as long as a bus call waits, however the
// call ends (a reply, a failure, or the loop destroying the request).
class CallSlot {
public:
    explicit CallSlot(std::shared_ptr<CallGate> gate) : gate_(std::move(gate)) { gate_->enter(); }
    ~CallSlot() { gate_->leave(); }
    CallSlot(const CallSlot&) = delete;
    CallSlot& operator=(const CallSlot&) = delete;

private:
    std::shared_ptr<CallGate> gate_;
};

// Everything is taken by value: the coroutine outlives the caller's
// arguments.
boost::asio::awaitable<http::Reply> handle(http::Request request, NotificationSender send,
                                           std::shared_ptr<CallGate> gate) {
    if (auto refusal = browserRefusal(request)) co_return std::move(*refusal);
    // Checked before the body is read as well, so that a refused request
    // costs no body either.
    if (gate->full()) co_return gate->refuse();
    std::exception_ptr failure;
    try {
        text::JsonObject object;
        {
            // The body text and the tree around the object end here; only
            // the object itself goes on to wait for the bus.
            text::Charset charset = bodyCharset(request);
            text::Json value = text::parseJson(text::decode(charset, co_await request.readBody()));
            if (!value.isObject()) co_return detailReply(422, "Body must be a JSON object");
            object = std::move(value.asObject());
        }
        if (gate->full()) co_return gate->refuse();
        CallSlot slot(gate);
        std::uint32_t id = co_await send(std::move(object), request);
        co_return http::jsonReply(200, text::JsonObject{{"ok", text::Json(true)}, {"notification_id", text::Json(id)}});
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failureReply(request, failure);
}

}  // namespace

http::Handler makeNotifyHandler(NotificationSender sender, std::size_t busCallLimit) {
    return [sender = std::move(sender), gate = std::make_shared<CallGate>(busCallLimit)](http::Request request) {
        return handle(std::move(request), sender, gate);
    };
}

}  // namespace userserver::notify
