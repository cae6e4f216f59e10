// access.toml: the schedules, the holidays and the groups, each checked against the others in
// the file (a group's schedule must be defined). Whether its doors are configured DCUs is the
// policy's to check.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "access/policy_problem.hpp"
#include "access/schedule.hpp"

namespace ostiar::access {

// The door name that stands for every DCU.
inline constexpr std::string_view every_door = "*";

struct GroupDoor {
    std::string dcu_id;
    int line = 0;
};

struct GroupSpec {
    std::string name;
    std::vector<GroupDoor> doors;
    std::uint32_t schedule = 0;  // index into AccessFile::schedules
    int line = 0;
};

struct AccessFile {
    // [0] is the built-in 'always'; the others in the file's order.
    std::vector<Schedule> schedules;
    std::vector<std::chrono::year_month_day> holidays;
    std::vector<GroupSpec> groups;  // in the file's order
};

std::variant<AccessFile, PolicyProblem> read_access_file(std::string_view text);

}  // namespace ostiar::access
