// The one process-wide log facility: every line goes to the host's system log daemon through its
// local socket, in the BSD form of RFC 3164 ("<PRI>Mmm dd hh:mm:ss ostiar[0]: message"). Lines
// are queued and written by one thread of their own, so a daemon that stops reading never holds
// up the caller.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/syslog_line.hpp"
#include "core/syslog_writer.hpp"

namespace spdlog {
class logger;
}

namespace ostiar::core {

// How long the lines still queued at exit may take to leave before the process ends anyway.
inline constexpr std::chrono::seconds kSyslogExitFlushLimit{2};

// Connects to "/dev/log" (or "/var/run/syslog" when "/dev/log" does not exist), installs the sink
// as spdlog's default logger with threshold debug. Throws FatalError("could not connect to syslog:
// ...") when nothing can be connected.
void install_syslog_logger();

// Gives the lines queued so far up to kSyslogExitFlushLimit to reach the daemon; nothing when no
// logger was installed. For the exit: the process ends whatever the daemon does.
void flush_syslog_before_exit();

// Lines written and dropped by the installed logger so far (zeros when none is installed).
LogLineCounts syslog_line_counts();

// A writer connected to the daemon at `primary_path`, or at `fallback_path` when `primary_path`
// does not exist, with a queue of `queue_bytes`. Throws FatalError("could not connect to syslog:
// ...") when nothing can be connected.
std::shared_ptr<SyslogWriter> make_syslog_writer(const std::string& primary_path,
                                                 const std::string& fallback_path,
                                                 std::size_t queue_bytes = kSyslogQueueBytes);

// The logger that writes through `writer`, threshold debug. Not installed anywhere.
std::shared_ptr<spdlog::logger> make_syslog_logger(std::shared_ptr<SyslogWriter> writer);

// Both of the above with the default queue: the logger that install_syslog_logger() installs.
std::shared_ptr<spdlog::logger> make_syslog_logger(const std::string& primary_path,
                                                   const std::string& fallback_path);

}  // namespace ostiar::core
