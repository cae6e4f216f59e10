// The route table: GET routes with exact paths, each with its argument builders in a fixed
// order, and 404 for everything else.
#pragma once

#include <string>
#include <vector>

#include "app/route_observer.hpp"
#include "core/clock.hpp"
#include "dcu/shared_registry.hpp"
#include "net/http/http_message.hpp"

namespace ostiar::app {

// The paths of the routes in table order, for the request counters' labels.
std::vector<std::string> route_paths();

// Routes one request. Every argument builder of the route runs (and logs) before the first
// failure in argument order is answered; a request that matches no route gets 404 without any
// builder running. `observer`, when given, is told each card decision and event answered.
net::HttpResponse route_request(const net::HttpRequest& request, dcu::SharedRegistry& shared,
                                const core::Clock& clock, const RouteObserver* observer = nullptr);

}  // namespace ostiar::app
