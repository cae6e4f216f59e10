/*
 * Renders a problem as one line of text, without a line number when it is 0.
 */
#include "access/policy_problem.hpp"

#include <fmt/format.h>

namespace ostiar::access {

std::string describe(const PolicyProblem& problem) {
    if (problem.line == 0) {
        return fmt::format("{}: {}", problem.file, problem.reason);
    }
    return fmt::format("{}:{}: {}", problem.file, problem.line, problem.reason);
}

}  // namespace ostiar::access
