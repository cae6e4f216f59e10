// What the TCP metrics listener serves: /metrics of the status application and nothing else, so
// that a listener reachable by more than the service's group shows no DCU address or peer.
#pragma once

#include <string_view>

#include "net/http/application.hpp"

namespace ostiar::app {

inline constexpr std::string_view metrics_path = "/metrics";

// `status` answers /metrics; every other path is 404 without asking it.
net::Application metrics_only(net::Application status);

}  // namespace ostiar::app
