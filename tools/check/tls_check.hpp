// The certificate files, loaded by the service's own code, then checked for what the service
// does not check at start: key and certificate belonging together, validity periods, and the
// server chain against the CA that the DCUs trust.
#pragma once

#include <filesystem>
#include <optional>

#include "core/config.hpp"
#include "report.hpp"

namespace ostiar::check {

// Works on the files of the working directory. ca_file, when given, is what DCUs verify cert.pem
// against; config, when it loaded, gives the address that cert.pem must name.
void check_tls(const std::optional<std::filesystem::path>& ca_file, int warn_days,
               const core::SystemConfig* config, Report& report);

}  // namespace ostiar::check
