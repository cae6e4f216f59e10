// The certificate revocation list beside the CA, when there is one.
#pragma once

#include "report.hpp"

namespace ostiar::check {

inline constexpr const char* crl_file_name = "ca/crl.pem";

// When ca/crl.pem exists: shows each CRL in it (issuer, next update, how many certificates it
// revokes); an error when it does not parse or the CA in ca/ca.crt did not sign it (ostiar refuses
// to start with it); a warning when it has expired (ostiar starts, with a warning) or expires
// within warn_days.
void check_crl(int warn_days, Report& report);

}  // namespace ostiar::check
