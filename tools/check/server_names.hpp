// The names in the server certificate, against the address the service listens on.
#pragma once

#include <openssl/x509.h>

#include "core/config.hpp"
#include "report.hpp"

namespace ostiar::check {

// Shows the certificate's subjectAltName IP addresses and DNS names. With a configuration, an
// error when none of them is server.ip or resolves to it here: a DCU that connects to server.ip
// and checks the server's name refuses the handshake. A server.ip of 0.0.0.0 (every address of
// the host) is not compared.
void check_server_names(const X509* certificate, const core::SystemConfig* config, Report& report);

}  // namespace ostiar::check
