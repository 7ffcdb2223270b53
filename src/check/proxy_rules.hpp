#pragma once
// Why the registration goes through a forward proxy or not, told from the
// same decision the registration makes.

#include <string>
#include <string_view>

#include "registration/outbound_proxy.hpp"

namespace userserver::check {

// One sentence: which variable decided and how, which ones the user may
// think apply but do not, and where the request goes. No value is shown
// with its user-info.
std::string explainProxyDecision(const registration::ProxyDecision& decision, std::string_view scheme,
                                 std::string_view host, const registration::EnvLookup& env);

}  // namespace userserver::check
