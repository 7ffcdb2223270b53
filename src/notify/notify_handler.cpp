#include "notify/notify_handler.hpp"

#include <string>

#include "core/failure.hpp"
#include "dbus/errors.hpp"
#include "logging/logger.hpp"
#include "notify/send_notification.hpp"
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

// Every failure of a request ends here as a reply. Text that cannot be read
// (the body, its content type, the bus address) and bodies too large are
// answered without a record; every other failure gets a SEVERE one, a D-Bus
// error without a stack trace since its name already tells where it came
// from.
http::Reply failureReply(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const http::BodyTooLarge& e) {
        // The listener is open to the network: one request must not be able
        // to take the user's memory, so large bodies are never read whole.
        return detailReply(413, e.text());
    } catch (const core::FormatError& e) {
        return detailReply(422, e.text());
    } catch (const dbus::DBusError& e) {
        std::string message = "DBus error: " + e.text();
        logging::log().severe(message);
        return detailReply(500, std::move(message));
    } catch (const std::exception& e) {
        std::string text = core::textOf(e);
        logging::log().severe("my /notify failed " + text, text, core::stackTraceOf(e));
        return detailReply(500, "Internal error: " + text);
    } catch (...) {
        const std::string text = "unknown failure";
        logging::log().severe("my /notify failed " + text, text, core::currentStackTrace());
        return detailReply(500, "Internal error: " + text);
    }
}

// The sender is taken by value: the coroutine outlives the caller's arguments.
boost::asio::awaitable<http::Reply> handle(http::Request& request, NotificationSender send) {
    std::exception_ptr failure;
    try {
        text::Charset charset = bodyCharset(request);
        std::string body = co_await request.readBody();
        text::Json value = text::parseJson(text::decode(charset, body));
        if (!value.isObject()) co_return detailReply(422, "Body must be a JSON object");
        std::uint32_t id = co_await send(value.asObject());
        co_return http::jsonReply(200, text::JsonObject{{"ok", text::Json(true)}, {"notification_id", text::Json(id)}});
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failureReply(failure);
}

}  // namespace

boost::asio::awaitable<http::Reply> notifyHandler(http::Request& request) {
    return handle(request, sendNotification);
}

http::Handler makeNotifyHandler(NotificationSender sender) {
    return [sender = std::move(sender)](http::Request& request) { return handle(request, sender); };
}

}  // namespace userserver::notify
