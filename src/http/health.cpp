#include "http/health.hpp"

namespace userserver::http {

// The reply never changes: made once, copied per request, rather than built
// from a JSON object and written out each time.
asio::awaitable<Reply> healthHandler(Request /*request*/) {
    static const Reply reply = jsonReply(200, text::JsonObject{{"ok", true}});
    co_return reply;
}

}  // namespace userserver::http
