#include "http/hang_up_watch.hpp"

namespace userserver::http {

void HangUpWatch::onEvents(std::uint32_t /*events*/) {
    if (!armed_) return;  // a close between handlers is the reader's to see
    armed_ = false;
    hungUp_ = true;
    signal_.emit(boost::asio::cancellation_type::terminal);
}

}  // namespace userserver::http
