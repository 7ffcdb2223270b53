#pragma once
// A member of the notify request object that is missing or of the wrong
// JSON type.

#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace userserver::notify {

class FieldTypeError : public core::Failure {
public:
    // `found` and `expected` are kind names as text::kindName gives them;
    // a missing member is found as null.
    FieldTypeError(std::string field, std::string_view found, std::string_view expected)
        : Failure("Field '" + field + "' has type " + std::string(found) + ", expected type " + std::string(expected)),
          field_(std::move(field)) {}

    const std::string& field() const { return field_; }

private:
    std::string field_;
};

}  // namespace userserver::notify
