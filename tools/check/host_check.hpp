// What the service needs from the host besides its own files.
#pragma once

#include "report.hpp"

namespace ostiar::check {

// Warns when no `mail` command is on PATH: the service starts, but no notification goes out.
void check_mail_command(Report& report);

// Warns when neither system log socket can be connected here: the service would not start.
void check_syslog_socket(Report& report);

}  // namespace ostiar::check
