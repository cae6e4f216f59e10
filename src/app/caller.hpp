// The DCU identification of one request, fed from what its connection proved.
#pragma once

#include <variant>

#include "dcu/identification.hpp"
#include "net/http/http_message.hpp"

namespace ostiar::app {

// The request's certificate slot and peer address as identification reads them.
dcu::CallerCredentials credentials_of(const net::HttpRequest& request);

std::variant<dcu::Authorized, dcu::IdentityRefusal> identify_caller(
    const net::HttpRequest& request);

}  // namespace ostiar::app
