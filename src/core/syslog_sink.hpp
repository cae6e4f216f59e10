// The one process-wide log facility: every line goes to the host's system log daemon through its
// local socket, in the BSD form of RFC 3164 ("<PRI>Mmm dd hh:mm:ss ostiar[0]: message").
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace spdlog {
class logger;
}

namespace ostiar::core {

// Facility user; error 11, warning 12, info 14, debug and trace 15 (critical as error).
int syslog_priority(spdlog::level::level_enum level);

// The line for one record at the given local time, without any terminator.
std::string format_syslog_line(spdlog::level::level_enum level, const std::tm& local_time,
                               std::string_view message);

// Connects to "/dev/log" (or "/var/run/syslog" when "/dev/log" does not exist), installs the sink
// as spdlog's default logger with threshold debug. Throws FatalError("could not connect to syslog:
// ...") when nothing can be connected.
void install_syslog_logger();

// The logger that install_syslog_logger() installs, connected to the daemon at `primary_path`, or
// at `fallback_path` when `primary_path` does not exist; threshold debug. Not installed anywhere.
// Throws FatalError("could not connect to syslog: ...") when nothing can be connected.
std::shared_ptr<spdlog::logger> make_syslog_logger(const std::string& primary_path,
                                                   const std::string& fallback_path);

}  // namespace ostiar::core
