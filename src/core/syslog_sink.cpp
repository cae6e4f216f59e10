#include "core/syslog_sink.hpp"

#include <array>
#include <chrono>
#include <iterator>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "core/syslog_connection.hpp"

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
    fmt::format_to(std::back_inserter(out), "<{}>", priority);
    append(out, timestamp);
    append(out, kTag);
    append(out, message);
}

// base_sink's mutex serialises building and writing, so lines never interleave; spdlog renders
// the payload before taking it.
class SyslogSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    SyslogSink(SyslogPaths paths, SyslogConnection connection)
        : paths_(std::move(paths)), connection_(std::move(connection)) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.level == spdlog::level::trace || msg.level == spdlog::level::off) {
            return;
        }
        const std::time_t now =
            std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        line_.clear();
        append_line(line_, syslog_priority(msg.level), local_timestamp(now),
                    std::string_view(msg.payload.data(), msg.payload.size()));
        deliver();
    }

    void flush_() override {}  // every line is written out at once

  private:
    // localtime_r is costly and the stamp only changes once a second; a given second always maps
    // to the same local time, so the cache is exact.
    std::string_view local_timestamp(std::time_t now) {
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

    // A daemon that was restarted leaves this connection dead for good; events exist only in this
    // log, so one fresh connection is tried before the line is given up. Other failures (a line
    // too long for one datagram) lose only this line.
    void deliver() {
        if (connection_.is_open()) {
            const int error = send_line();
            if (error == 0 || !is_lost_connection_error(error)) {
                return;
            }
            connection_.close();
        }
        SyslogConnectResult fresh = connect_syslog(paths_);
        if (fresh.error != 0) {
            return;  // the line is lost; the next one tries again
        }
        connection_ = std::move(fresh.connection);
        send_line();
    }

    // A stream carries the line with a NUL byte as its terminator.
    int send_line() {
        const std::size_t length = line_.size();
        if (connection_.transport() == SyslogTransport::stream) {
            line_.push_back('\0');
        }
        const int error = send_syslog_bytes(connection_, {line_.data(), line_.size()});
        line_.resize(length);
        return error;
    }

    SyslogPaths paths_;
    SyslogConnection connection_;
    fmt::memory_buffer line_;
    fmt::memory_buffer stamp_;
    std::time_t stamp_second_ = 0;
    bool has_stamp_ = false;
};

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

std::shared_ptr<spdlog::logger> make_syslog_logger(const std::string& primary_path,
                                                   const std::string& fallback_path) {
    SyslogPaths paths{primary_path, fallback_path};
    SyslogConnection connection = connect_syslog_or_throw(paths);
    auto sink = std::make_shared<SyslogSink>(std::move(paths), std::move(connection));
    auto logger = std::make_shared<spdlog::logger>("ostiar", std::move(sink));
    logger->set_level(spdlog::level::debug);
    return logger;
}

void install_syslog_logger() {
    spdlog::set_default_logger(make_syslog_logger("/dev/log", "/var/run/syslog"));
    spdlog::set_level(spdlog::level::debug);
}

}  // namespace ostiar::core
