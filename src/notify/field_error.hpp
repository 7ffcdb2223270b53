#pragma once
// Members of the notify request object that cannot become a notification.

#include <exception>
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

// A text member that holds U+0000. D-Bus strings cannot carry it, and a bus
// sent one drops the connection; the fault is the request's, so it is
// refused like text that cannot be read, before any bus traffic.
class UncarriedTextError : public core::FormatError {
public:
    explicit UncarriedTextError(const std::string& field)
        : FormatError("Field '" + field + "' holds the character U+0000, which the session bus cannot carry") {}
};

// A fault of the request whose episode counts it rather than reporting it
// (http::RequestFault): it gets the reply `fault()` would get, without a
// record.
class CountedFault : public std::exception {
public:
    explicit CountedFault(std::exception_ptr fault) : fault_(std::move(fault)) {}
    const char* what() const noexcept override { return "a fault counted in its episode"; }
    const std::exception_ptr& fault() const { return fault_; }

private:
    std::exception_ptr fault_;
};

}  // namespace userserver::notify
