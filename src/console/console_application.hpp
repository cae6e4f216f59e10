// What the console answers: its pages and their script and style from the binary, and the JSON
// (and CSV) they read. Read-only; the server answers anything but GET before it gets here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "console/console_sources.hpp"

namespace ostiar::console {

struct ConsoleAnswer {
    ConsoleAnswer(unsigned status_, std::string body_,
                  std::string_view content_type_ = "text/plain; charset=utf-8",
                  std::optional<std::string_view> attachment_ = std::nullopt)
        : status(status_),
          body(std::move(body_)),
          content_type(content_type_),
          attachment(attachment_) {}

    unsigned status;
    std::string body;
    std::string_view content_type;
    // A download's file name: the answer is sent as an attachment.
    std::optional<std::string_view> attachment;
};

// `path` without the query, `query` raw.
using ConsoleApplication =
    std::function<ConsoleAnswer(std::string_view path, std::string_view query)>;

ConsoleApplication make_console_application(ConsoleSources sources);

// The content type of an embedded file, by its name's ending.
std::string_view content_type_of(std::string_view name);

}  // namespace ostiar::console
