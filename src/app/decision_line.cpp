/*
 * Formats one card decision as key=value text: decision_line passes each text field through
 * line_value and writes the granted flag as a fixed word.
 */
#include "app/decision_line.hpp"

#include <fmt/format.h>

#include "core/log_text.hpp"

namespace ostiar::app {

std::string line_value(std::string_view text) {
    std::string value = core::escape_log_text(text);
    // Tests the escaped text: `group staff` holds a space and gains quotes, `door-1` stays bare.
    const bool bare = !value.empty() && value.find_first_of(" \t\"=") == std::string::npos;
    if (bare) {
        return value;
    }
    return fmt::format("\"{}\"", value);
}

std::string decision_line(const DecisionLineFields& fields) {
    return fmt::format("card dcu={} uid={} result={} reason={} from={}", line_value(fields.dcu),
                       line_value(fields.uid), fields.granted ? "granted" : "denied",
                       line_value(fields.reason), line_value(fields.from));
}

}  // namespace ostiar::app
