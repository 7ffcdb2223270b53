/*
 * Counts the bytes granted to request bodies against one limit, and logs when that limit first
 * refuses a request and when use has dropped to half.
 */
#include "http/body_budget.hpp"

#include <string>

namespace userserver::http {

bool BodyBudget::take(std::uint64_t bytes) {
    // Compares with what is left, because used_ + bytes could wrap around.
    if (bytes <= limit_ - used_) {
        used_ += bytes;
        return true;
    }
    exhausted_.begin([&] {
        return "Request bodies being received fill their budget of " + std::to_string(limit_) +
               " bytes: requests whose body does not fit are refused until others complete";
    });
    return false;
}

void BodyBudget::give(std::uint64_t bytes) {
    used_ -= bytes;
    if (used_ <= limit_ / 2) {
        exhausted_.end([&] {
            return "Request bodies being received fit their budget again: " + std::to_string(used_) + " bytes in use";
        });
    }
}

}  // namespace userserver::http
