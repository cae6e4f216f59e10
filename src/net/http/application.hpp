// What the server calls for each request: request in, response out. The server knows nothing of
// what the application does; each worker builds its own application from the factory, so an
// application needs no lock of its own.
#pragma once

#include <functional>

#include "net/http/http_message.hpp"

namespace ostiar::net {

using Application = std::function<HttpResponse(const HttpRequest&)>;
using ApplicationFactory = std::function<Application()>;

}  // namespace ostiar::net
