// Application protocol negotiation: h2 when the client offers it, else http/1.1, else none.
#pragma once

#include <optional>
#include <string_view>

#include <openssl/ssl.h>

namespace ostiar::net {

// Looks for the wire-form entries (length byte, then the name) anywhere in the client's list, taken
// as plain bytes. Returns "h2", "http/1.1" or nothing.
std::optional<std::string_view> select_application_protocol(std::string_view client_list);

// Installs the selection on the context; clients that match nothing go on without a protocol.
void install_alpn_selection(SSL_CTX* context);

}  // namespace ostiar::net
