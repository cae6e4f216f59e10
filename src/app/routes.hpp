// The route table: four GET routes with exact paths, their argument builders in a fixed order,
// and 404 for everything else.
#pragma once

#include "core/clock.hpp"
#include "dcu/shared_registry.hpp"
#include "net/http_message.hpp"

namespace ostiar {

// Routes one request. Every argument builder of the route runs (and logs) before the first
// failure in argument order is answered; a request that matches no route gets 404 without any
// builder running.
HttpResponse route_request(const HttpRequest& request, SharedRegistry& shared, const Clock& clock);

// The root endpoint: "Hi DCU" to any identified caller.
HttpResponse root_endpoint();

}  // namespace ostiar
