#include "http/health.hpp"

namespace userserver::http {

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): reads nothing of the request
asio::awaitable<Reply> healthHandler(Request&) { co_return jsonReply(200, text::JsonObject{{"ok", true}}); }

}  // namespace userserver::http
