#pragma once
// The media-type grammar of a content-type value.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace userserver::text {

struct MediaType {
    std::string type;
    std::string subtype;
    // Names as written; a repeated name keeps its later value.
    std::vector<std::pair<std::string, std::string>> parameters;

    // The parameter whose name equals `name` regardless of case, or nullptr.
    const std::string* parameter(std::string_view name) const;
};

// Throws core::FormatError "Invalid media type: expected ...." on a value
// that breaks the grammar.
MediaType parseMediaType(std::string_view value);

}  // namespace userserver::text
