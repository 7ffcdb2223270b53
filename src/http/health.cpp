#include "http/health.hpp"

namespace userserver::http {

asio::awaitable<Reply> healthHandler(Request&) { co_return jsonReply(200, text::JsonObject{{"ok", true}}); }

}  // namespace userserver::http
