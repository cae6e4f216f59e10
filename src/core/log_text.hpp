// Text from outside the service (a certificate's common name, a request target, a header) as it
// may enter a log line: always one line that reads the same in every viewer, so a peer can neither
// break a line, forge a second record after it, nor end a quoted field early.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ostiar::core {

// Escapes, each standing for the bytes of the original: control characters (C0 but tab, DEL, C1),
// the line and paragraph separators U+2028/U+2029 and bytes that are not valid UTF-8 as \xNN per
// byte; backslash as \\ and the double quote as \". Everything else, valid non-ASCII UTF-8
// included, stays as it is, so plain text such as "door-1" logs unchanged.
std::string escape_log_text(std::string_view text);

// True when escape_log_text would change nothing.
bool is_plain_log_text(std::string_view text);

// Formats as its escaped text: spdlog::info("DCU {} is UP", core::LogText{id}).
struct LogText {
    std::string_view text;
};

}  // namespace ostiar::core

template <>
struct fmt::formatter<ostiar::core::LogText> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const ostiar::core::LogText& value, FormatContext& context) const {
        if (ostiar::core::is_plain_log_text(value.text)) {
            return fmt::formatter<std::string_view>::format(value.text, context);
        }
        const std::string escaped = ostiar::core::escape_log_text(value.text);
        return fmt::formatter<std::string_view>::format(escaped, context);
    }
};
