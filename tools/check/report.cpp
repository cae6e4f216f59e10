/*
 * Prints findings and counts them. The closing line turns the counts into the exit status, so a
 * problem printed without these methods would not affect the result. Standard output is flushed
 * before each write to standard error.
 */
#include "report.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace ostiar::check {

namespace {

// Standard output is flushed first so that the two streams keep their order on one terminal.
void to_stderr(std::string_view text) {
    std::fflush(stdout);
    fmt::print(stderr, "{}\n", text);
    std::fflush(stderr);
}

const char* plural(int count) {
    return count == 1 ? "" : "s";
}

}  // namespace

void Report::info(std::string_view line) {
    fmt::print("{}\n", line);
}

void Report::warning(std::string_view line) {
    ++warnings;
    to_stderr(fmt::format("warning: {}", line));
}

void Report::error(std::string_view line) {
    ++errors;
    to_stderr(fmt::format("error: {}", line));
}

void Report::warning_or_error(bool as_error, std::string_view line) {
    if (as_error) {
        error(line);
    } else {
        warning(line);
    }
}

// Counts as one error, with or without a hint. The hint goes on a line of its own so that the
// diagnostic stays as the service writes it.
void Report::service_failure(int exit_status, std::string_view diagnostic, std::string_view hint) {
    ++errors;
    to_stderr(fmt::format(
        "error: ostiar would not start; it would exit with status {} after writing:\n{}",
        exit_status, diagnostic));
    if (!hint.empty()) {
        to_stderr(fmt::format("  ({})", hint));
    }
}

// Errors alone decide the status: 3 warnings without an error give 0, while one error prints `1
// error, 0 warnings` and gives 1.
int Report::conclude(std::string_view tool, std::string_view subject) const {
    std::fflush(stdout);
    if (errors > 0) {
        fmt::print(stderr, "{}: the {} is not OK ({} error{}, {} warning{})\n", tool, subject,
                   errors, plural(errors), warnings, plural(warnings));
        return 1;
    }
    if (warnings > 0) {
        fmt::print("{}: the {} is OK ({} warning{})\n", tool, subject, warnings, plural(warnings));
    } else {
        fmt::print("{}: the {} is OK\n", tool, subject);
    }
    return 0;
}

}  // namespace ostiar::check
