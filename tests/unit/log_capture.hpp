// Captures every line written through spdlog's default logger, at all levels, while it lives.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace ostiar::testing {

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;

    bool operator==(const LogLine&) const = default;
};

inline LogLine debug(std::string text) {
    return {spdlog::level::debug, std::move(text)};
}
inline LogLine info(std::string text) {
    return {spdlog::level::info, std::move(text)};
}
inline LogLine error(std::string text) {
    return {spdlog::level::err, std::move(text)};
}

// Lets GoogleTest print a line that did not match as its level and text.
inline std::ostream& operator<<(std::ostream& out, const LogLine& line) {
    const auto level = spdlog::level::to_string_view(line.level);
    return out << std::string_view(level.data(), level.size()) << ": " << line.text;
}

class LogCapture {
  public:
    LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("test", sink_);
        // A new spdlog logger starts at info, which would drop debug lines before they reach the
        // sink.
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(std::move(logger));
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // Puts back the logger found at construction, so nested captures must end in the reverse order
    // of their start.
    ~LogCapture() { spdlog::set_default_logger(previous_); }

    // The lines written since the last call, oldest first.
    std::vector<LogLine> take() {
        // The mutex inside base_sink is held while a line is written but not by this call, hence a
        // second one around the list.
        std::lock_guard lock(sink_->lines_mutex);
        // Reading and emptying happen under one lock: a line logged meanwhile by another thread
        // lands in this result or the next.
        return std::exchange(sink_->lines, {});
    }

  private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::mutex lines_mutex;
        std::vector<LogLine> lines;

      protected:
        void sink_it_(const spdlog::details::log_msg& message) override {
            std::lock_guard lock(lines_mutex);
            // The payload is only a view that ends with the logging call, so its text is copied.
            lines.push_back(
                {message.level, std::string(message.payload.begin(), message.payload.end())});
        }
        void flush_() override {}
    };

    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace ostiar::testing
