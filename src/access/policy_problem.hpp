// A fault of the access files, or a warning about them: the file, the line and the reason.
#pragma once

#include <string>
#include <string_view>

namespace ostiar::access {

inline constexpr std::string_view access_file_name = "access.toml";
inline constexpr std::string_view cards_file_name = "cards.csv";

struct PolicyProblem {
    std::string file;  // the file's name as the operator knows it ("cards.csv")
    int line = 0;      // from 1; 0 when the fault is the file's as a whole
    std::string reason;

    bool operator==(const PolicyProblem&) const = default;
};

// "cards.csv:12: unknown group 'stafff'", or "cards.csv: could not read it: ..." without a line.
std::string describe(const PolicyProblem& problem);

}  // namespace ostiar::access
