#pragma once
// The request target as routes see it: the path percent-decoded, and as
// written, and the query.

#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace userserver::http {

// A request that cannot be taken into the pipeline: its method, target or
// framing is at fault. The client gets 400.
class BadRequest : public core::Failure {
public:
    using Failure::Failure;
};

struct RequestTarget {
    std::string path;     // percent-decoded; what routes match
    std::string rawPath;  // as written
    std::string query;    // as written, without the "?"
};

// Splits an origin-form or absolute-form target. Throws BadRequest when the
// target is not a valid address or its path or query is not UTF-8 once
// decoded.
RequestTarget parseRequestTarget(std::string_view target);

}  // namespace userserver::http
