// What the service offers over HTTP: the four GET routes with their argument builders, refusals
// and the 404 for everything else. Each worker builds its own application from the factory.
#pragma once

#include <functional>

#include "dcu/shared_registry.hpp"
#include "net/http_message.hpp"

namespace ostiar {

using Application = std::function<HttpResponse(const HttpRequest&)>;
using ApplicationFactory = std::function<Application()>;

ApplicationFactory make_application_factory(SharedRegistryHandle shared);

}  // namespace ostiar
