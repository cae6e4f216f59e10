/*
 * Turns the text of the access file into schedules, holidays and groups, or into the first problem
 * found, with its line. The text is checked and parsed as one TOML document, which one reader per
 * section then walks; the small accessors check each node's type on the way. A check that fails
 * throws a Fault, which unwinds through the readers to the single public function, so they need no
 * error returns. Schedules are read before groups, because a group stores its schedule as a
 * position in the finished list.
 */
#include "access/access_file.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "access/date_text.hpp"
#include "core/toml_nesting.hpp"
#include "core/utf8.hpp"

namespace ostiar::access {

namespace {

// Thrown inside this file only; read_access_file returns it as a value.
struct Fault {
    PolicyProblem problem;
};

int line_of(const toml::node& node) {
    return static_cast<int>(node.source().begin.line);
}

// Never returns, so callers use the pointer or optional they have just tested without an else
// branch.
[[noreturn]] void fail(int line, std::string reason) {
    throw Fault{PolicyProblem{std::string(access_file_name), line, std::move(reason)}};
}

const toml::table& as_table(const toml::node& node, std::string_view path) {
    const toml::table* table = node.as_table();
    if (table == nullptr) {
        fail(line_of(node), fmt::format("{} must be a table", path));
    }
    return *table;
}

const toml::array& as_array(const toml::node& node, std::string_view path) {
    const toml::array* array = node.as_array();
    if (array == nullptr) {
        fail(line_of(node), fmt::format("{} must be an array of strings", path));
    }
    return *array;
}

std::string as_string(const toml::node& node, std::string_view path) {
    const auto* value = node.as_string();
    if (value == nullptr) {
        fail(line_of(node), fmt::format("{} must be a string", path));
    }
    return value->get();
}

// A misspelt key would otherwise be ignored, and with it a restriction it was meant to be.
void refuse_unknown_keys(const toml::table& table, std::string_view path,
                         std::initializer_list<std::string_view> known) {
    // The walk goes by key name, so of several unknown keys the first by name is reported, not the
    // first in the file.
    for (const auto& [key, value] : table) {
        if (std::find(known.begin(), known.end(), key.str()) == known.end()) {
            // An empty path stands for the top level: "unknown key 'group'" there, but "unknown
            // key 'day' in schedules.office" inside a table.
            fail(line_of(value), path.empty()
                                     ? fmt::format("unknown key '{}'", key.str())
                                     : fmt::format("unknown key '{}' in {}", key.str(), path));
        }
    }
}

const toml::node& required(const toml::table& table, std::string_view key, std::string_view path) {
    const toml::node* node = table.get(key);
    if (node == nullptr) {
        // A missing key has no position of its own, so the line given is that of the table that
        // lacks it.
        fail(line_of(table), fmt::format("{} has no '{}'", path, key));
    }
    return *node;
}

// The entries of a table of tables in the file's order (toml++ keeps them sorted by name).
std::vector<std::pair<std::string, const toml::table*>> in_file_order(const toml::table& table,
                                                                      std::string_view path) {
    // The pointers lead into the parsed document, which must outlive the list; read_document keeps
    // it as a local until all sections are read.
    std::vector<std::pair<std::string, const toml::table*>> entries;
    for (const auto& [key, value] : table) {
        const std::string name(key.str());
        entries.emplace_back(name, &as_table(value, fmt::format("{}.{}", path, name)));
    }
    // Inline tables can share a line. The stable sort leaves those in name order, so the result
    // does not vary: b and a written on one line come out as a, b.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return line_of(*a.second) < line_of(*b.second);
    });
    return entries;
}

Schedule read_schedule(const std::string& name, const toml::table& table) {
    const std::string path = fmt::format("schedules.{}", name);
    if (name == always_schedule_name) {
        fail(line_of(table), "the schedule 'always' is built in and cannot be defined");
    }
    refuse_unknown_keys(table, path, {"days", "hours"});
    Schedule schedule;
    schedule.name = name;
    schedule.line = line_of(table);
    // The path strings are temporaries that end before the loop body runs. That is harmless, since
    // the array reference leads into the document and not into them.
    for (const toml::node& day : as_array(required(table, "days", path), path + ".days")) {
        const std::string text = as_string(day, path + ".days");
        const auto index = parse_day(text);
        if (!index) {
            fail(line_of(day), fmt::format("{}: '{}' is not a day (mon, tue, wed, thu, fri, sat, "
                                           "sun)",
                                           path, text));
        }
        // Naming a day twice changes nothing, and an empty list is accepted and leaves the days as
        // Schedule initialises them.
        schedule.days[*index] = true;
    }
    for (const toml::node& hours : as_array(required(table, "hours", path), path + ".hours")) {
        const std::string text = as_string(hours, path + ".hours");
        const auto range = parse_range(text);
        if (!range) {
            fail(line_of(hours),
                 fmt::format("{}: '{}' is not a time range HH:MM-HH:MM (00:00 to 24:00, not "
                             "ending where it begins)",
                             path, text));
        }
        // Ranges are kept in the order written; duplicates and overlaps are neither merged nor
        // refused here.
        schedule.hours.push_back(*range);
    }
    return schedule;
}

std::vector<std::chrono::year_month_day> read_holidays(const toml::table& table) {
    refuse_unknown_keys(table, "holidays", {"dates"});
    std::vector<std::chrono::year_month_day> dates;
    for (const toml::node& node :
         as_array(required(table, "dates", "holidays"), "holidays.dates")) {
        const std::string text = as_string(node, "holidays.dates");
        const auto date = parse_date(text);
        if (!date) {
            fail(line_of(node), fmt::format("holidays: '{}' is not a date YYYY-MM-DD", text));
        }
        dates.push_back(*date);
    }
    std::sort(dates.begin(), dates.end());
    // unique drops only neighbouring equals, hence the sort before it: 2025-12-25, 2025-01-01,
    // 2025-12-25 becomes 2025-01-01, 2025-12-25.
    dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
    return dates;
}

GroupSpec read_group(const std::string& name, const toml::table& table,
                     const std::vector<Schedule>& schedules) {
    const std::string path = fmt::format("groups.{}", name);
    // cards.csv separates a card's groups with spaces.
    if (name.empty() || name.find(' ') != std::string::npos) {
        fail(line_of(table), fmt::format("group name '{}' is empty or holds a space", name));
    }
    refuse_unknown_keys(table, path, {"doors", "schedule"});
    GroupSpec group;
    group.name = name;
    group.line = line_of(table);
    for (const toml::node& door : as_array(required(table, "doors", path), path + ".doors")) {
        std::string id = as_string(door, path + ".doors");
        if (id.empty()) {
            fail(line_of(door), fmt::format("{}: a door id is empty", path));
        }
        // Each door keeps its own line, as the array may span several. Repeated ids are kept.
        group.doors.push_back(GroupDoor{std::move(id), line_of(door)});
    }
    const toml::node& schedule_node = required(table, "schedule", path);
    const std::string schedule = as_string(schedule_node, path + ".schedule");
    const auto found = std::find_if(schedules.begin(), schedules.end(),
                                    [&](const Schedule& s) { return s.name == schedule; });
    if (found == schedules.end()) {
        fail(line_of(schedule_node),
             fmt::format("{}: schedule '{}' is not defined", path, schedule));
    }
    // A position in the list, so the list must not be reordered afterwards. With office and then
    // night in the file, always is 0, office 1 and night 2.
    group.schedule = static_cast<std::uint32_t>(found - schedules.begin());
    return group;
}

AccessFile read_document(std::string_view text) {
    if (!core::is_valid_utf8(text)) {
        fail(0, "the file is not valid UTF-8");
    }
    // Works on the raw text, so that a document nested too deeply is refused before toml::parse
    // descends into it.
    if (const auto deep = core::find_excess_nesting(text)) {
        fail(static_cast<int>(deep->line),
             fmt::format("nested more than {} levels deep", core::max_toml_nesting));
    }
    toml::table document;
    try {
        document = toml::parse(text, access_file_name);
    } catch (const toml::parse_error& error) {
        fail(static_cast<int>(error.source().begin.line),
             fmt::format("TOML parse error: {}", error.description()));
    }
    refuse_unknown_keys(document, "", {"schedules", "holidays", "groups"});
    AccessFile file;
    // Goes in first, so it is at position 0 and groups can name it even when the file has no
    // schedules table.
    file.schedules.push_back(always_schedule());
    if (const toml::node* schedules = document.get("schedules")) {
        for (const auto& [name, table] :
             in_file_order(as_table(*schedules, "schedules"), "schedules")) {
            file.schedules.push_back(read_schedule(name, *table));
        }
    }
    if (const toml::node* holidays = document.get("holidays")) {
        file.holidays = read_holidays(as_table(*holidays, "holidays"));
    }
    // Looked up by key, so a groups table written above the schedules still finds them.
    if (const toml::node* groups = document.get("groups")) {
        for (const auto& [name, table] : in_file_order(as_table(*groups, "groups"), "groups")) {
            file.groups.push_back(read_group(name, *table, file.schedules));
        }
    }
    return file;
}

}  // namespace

std::variant<AccessFile, PolicyProblem> read_access_file(std::string_view text) {
    try {
        // A Fault discards whatever was read so far, so the caller gets a complete AccessFile or
        // none. Other exceptions, such as std::bad_alloc, pass through.
        return read_document(text);
    } catch (Fault& fault) {
        return std::move(fault.problem);
    }
}

}  // namespace ostiar::access
