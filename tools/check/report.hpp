// What ostiar-check has found so far: facts go to standard output, warnings and errors to
// standard error, and the counts decide the exit status.
#pragma once

#include <string_view>

namespace ostiar::check {

struct Report {
    int errors = 0;
    int warnings = 0;

    void info(std::string_view line);
    void warning(std::string_view line);
    void error(std::string_view line);
    // A finding that is a warning unless the operator asked for it to fail the check.
    void warning_or_error(bool as_error, std::string_view line);
    // A start-up failure of the service: the diagnostic exactly as ostiar writes it to standard
    // error, the exit status it would end with, and optionally what the diagnostic means here.
    void service_failure(int exit_status, std::string_view diagnostic, std::string_view hint = {});
    // The closing line, "<tool>: the <subject> is OK (1 warning)" on standard output or "...
    // is not OK (2 errors, 0 warnings)" on standard error; returns the exit status, 1 with
    // errors, else 0.
    int conclude(std::string_view tool, std::string_view subject) const;
};

}  // namespace ostiar::check
