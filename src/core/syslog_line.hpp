// One log record as a line of the BSD syslog form of RFC 3164:
// "<PRI>Mmm dd hh:mm:ss ostiar[0]: message", in the host's local time, without any terminator.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/common.h>

namespace ostiar::core {

// Facility user; error 11, warning 12, info 14, debug and trace 15 (critical as error).
int syslog_priority(spdlog::level::level_enum level);

// The line for one record at the given local time, without any terminator.
std::string format_syslog_line(spdlog::level::level_enum level, const std::tm& local_time,
                               std::string_view message);

// Builds lines at the current time into one reused buffer. Not thread-safe: each user has its own
// or holds a lock around it.
class SyslogLineFormatter {
  public:
    // The line, valid until the next call.
    std::string_view format(spdlog::level::level_enum level, std::string_view message,
                            std::time_t now);

  private:
    std::string_view local_timestamp(std::time_t now);

    fmt::memory_buffer line_;
    fmt::memory_buffer stamp_;
    std::time_t stamp_second_ = 0;
    bool has_stamp_ = false;
};

}  // namespace ostiar::core
