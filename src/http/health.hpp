#pragma once

#include "http/message.hpp"

namespace userserver::http {

// GET /health: 200 with {"ok":true}. Reads nothing of the request.
asio::awaitable<Reply> healthHandler(Request request);

}  // namespace userserver::http
