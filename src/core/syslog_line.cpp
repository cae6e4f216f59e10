#include "core/syslog_line.hpp"

#include <array>
#include <charconv>
#include <iterator>

namespace ostiar::core {

namespace {

// English abbreviations whatever the process locale is.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Process name and a process id field that is always 0.
constexpr std::string_view kTag = " ostiar[0]: ";

void append(fmt::memory_buffer& out, std::string_view text) {
    out.append(text.data(), text.data() + text.size());
}

// "Mmm dd hh:mm:ss": zero-padded day, 24-hour clock, no year, no zone.
void append_timestamp(fmt::memory_buffer& out, const std::tm& local_time) {
    const auto month = kMonths[static_cast<std::size_t>(local_time.tm_mon) % kMonths.size()];
    fmt::format_to(std::back_inserter(out), "{} {:02} {:02}:{:02}:{:02}", month, local_time.tm_mday,
                   local_time.tm_hour, local_time.tm_min, local_time.tm_sec);
}

void append_line(fmt::memory_buffer& out, int priority, std::string_view timestamp,
                 std::string_view message) {
    // Every line starts so: to_chars costs a fraction of a format string's parsing.
    char head[8] = {'<'};
    char* end = std::to_chars(head + 1, head + sizeof head - 1, priority).ptr;
    *end++ = '>';
    out.append(head, end);
    append(out, timestamp);
    append(out, kTag);
    append(out, message);
}

}  // namespace

int syslog_priority(spdlog::level::level_enum level) {
    constexpr int kFacilityUser = 1 << 3;
    switch (level) {
        case spdlog::level::critical:
        case spdlog::level::err:
            return kFacilityUser | 3;
        case spdlog::level::warn:
            return kFacilityUser | 4;
        case spdlog::level::info:
            return kFacilityUser | 6;
        default:
            return kFacilityUser | 7;
    }
}

std::string format_syslog_line(spdlog::level::level_enum level, const std::tm& local_time,
                               std::string_view message) {
    fmt::memory_buffer timestamp;
    append_timestamp(timestamp, local_time);
    fmt::memory_buffer line;
    append_line(line, syslog_priority(level), {timestamp.data(), timestamp.size()}, message);
    return fmt::to_string(line);
}

std::string_view SyslogLineFormatter::format(spdlog::level::level_enum level,
                                             std::string_view message, std::time_t now) {
    line_.clear();
    append_line(line_, syslog_priority(level), local_timestamp(now), message);
    return {line_.data(), line_.size()};
}

// localtime_r is costly and the stamp only changes once a second; a given second always maps to
// the same local time, so the cache is exact.
std::string_view SyslogLineFormatter::local_timestamp(std::time_t now) {
    if (!has_stamp_ || now != stamp_second_) {
        std::tm local_time{};
        localtime_r(&now, &local_time);
        stamp_.clear();
        append_timestamp(stamp_, local_time);
        stamp_second_ = now;
        has_stamp_ = true;
    }
    return {stamp_.data(), stamp_.size()};
}

}  // namespace ostiar::core
