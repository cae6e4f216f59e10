#include "core/syslog_sink.hpp"

#include <cassert>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string_view>
#include <utility>

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "core/syslog_connection.hpp"

namespace ostiar::core {

namespace {

// base_sink's mutex serialises building and queueing, so lines are queued in the order of their
// time stamps; spdlog renders the payload before taking it.
class SyslogSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit SyslogSink(std::shared_ptr<SyslogWriter> writer) : writer_(std::move(writer)) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.level == spdlog::level::trace || msg.level == spdlog::level::off) {
            return;
        }
        const std::time_t now =
            std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        writer_->write(formatter_.format(
            msg.level, std::string_view(msg.payload.data(), msg.payload.size()), now));
    }

    // Lines leave on the writer's own. Waiting here would hold base_sink's lock, and with it every
    // caller, while the daemon stalls; the exit waits through flush_syslog_before_exit().
    void flush_() override {}

  private:
    std::shared_ptr<SyslogWriter> writer_;
    SyslogLineFormatter formatter_;
};

// The writer behind the default logger, for the exit and the counters. Set once at start-up,
// before any other thread exists.
std::shared_ptr<SyslogWriter>& installed_writer() {
    static std::shared_ptr<SyslogWriter> writer;
    return writer;
}

}  // namespace

std::shared_ptr<SyslogWriter> make_syslog_writer(const std::string& primary_path,
                                                 const std::string& fallback_path,
                                                 std::size_t queue_bytes) {
    SyslogPaths paths{primary_path, fallback_path};
    SyslogConnection connection = connect_syslog_or_throw(paths);
    return std::make_shared<SyslogWriter>(std::move(paths), std::move(connection), queue_bytes);
}

std::shared_ptr<spdlog::logger> make_syslog_logger(std::shared_ptr<SyslogWriter> writer) {
    auto logger =
        std::make_shared<spdlog::logger>("ostiar", std::make_shared<SyslogSink>(std::move(writer)));
    logger->set_level(spdlog::level::debug);
    return logger;
}

std::shared_ptr<spdlog::logger> make_syslog_logger(const std::string& primary_path,
                                                   const std::string& fallback_path) {
    return make_syslog_logger(make_syslog_writer(primary_path, fallback_path));
}

void install_syslog_logger() {
    assert(!installed_writer());
    installed_writer() = make_syslog_writer("/dev/log", "/var/run/syslog");
    spdlog::set_default_logger(make_syslog_logger(installed_writer()));
    spdlog::set_level(spdlog::level::debug);
}

void flush_syslog_before_exit() {
    if (installed_writer()) {
        installed_writer()->flush(kSyslogExitFlushLimit);
    }
}

LogLineCounts syslog_line_counts() {
    return installed_writer() ? installed_writer()->counts() : LogLineCounts{};
}

}  // namespace ostiar::core
