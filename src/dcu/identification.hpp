// Who is calling: the DCU id from the client certificate's common name "<id>@<ipv4>", accepted
// only when the address part is the connection's own source address.
#pragma once

#include <string>
#include <variant>

#include "net/http_message.hpp"

namespace ostiar {

// The identified DCU of one request. The id may be empty; the endpoints decide whether it is
// configured.
struct Authorized {
    std::string id;
};

// Identification refused: 500 when the certificate or connection could not be read (message says
// what), 401 when the certificate names another address (message empty).
struct IdentityRefusal {
    unsigned status = 500;
    std::string message;
};

// Reads only the request's certificate slot and peer address; takes no lock. Writes its own debug
// and error lines.
std::variant<Authorized, IdentityRefusal> identify(const HttpRequest& request);

// Status, empty body, "text/plain; charset=utf-8".
HttpResponse refusal_response(const IdentityRefusal& refusal);

}  // namespace ostiar
