#include "http/body_budget.hpp"

#include <string>

#include "logging/logger.hpp"

namespace userserver::http {

bool BodyBudget::take(std::uint64_t bytes) {
    if (bytes <= limit_ - used_) {
        used_ += bytes;
        return true;
    }
    if (!exhausted_) {
        exhausted_ = true;
        logging::log().severe("Request bodies being received fill their budget of " + std::to_string(limit_) +
                              " bytes: requests whose body does not fit are refused until others complete");
    }
    return false;
}

void BodyBudget::give(std::uint64_t bytes) {
    used_ -= bytes;
    if (exhausted_ && used_ <= limit_ / 2) {
        exhausted_ = false;
        logging::log().info("Request bodies being received fit their budget again: " + std::to_string(used_) +
                            " bytes in use");
    }
}

}  // namespace userserver::http
