/*
 * Turns the JSON of /dcus into rows, and rows into text: an aligned table, or a one-line verdict
 * with its exit status. Rows keep ids, states and addresses as received, so the code that builds
 * output passes them through printable. describe_age words the heartbeat column and also the age
 * in waiting_line, which relies on its fixed " ago" ending. Nothing here does I/O or keeps state
 * between calls; callers hand in the texts and print the results.
 */
#include "dcu_table.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "metric_sample.hpp"

namespace ostiar::status {

std::string printable(std::string_view text) {
    std::string shown(text);
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, count as
    // below 0x20 and turn into '?'. Replacement is one for one, so the length stays the same.
    std::replace_if(
        shown.begin(), shown.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
    return shown;
}

namespace {

namespace json = boost::json;

std::string join_ids(const std::vector<const DcuRow*>& rows) {
    std::string joined;
    for (const DcuRow* row : rows) {
        joined += joined.empty() ? "" : ", ";
        joined += printable(row->id);
    }
    return joined;
}

std::string count_of(std::size_t count) {
    return fmt::format("{} DCU{}", count, count == 1 ? "" : "s");
}

}  // namespace

std::vector<DcuRow> parse_dcus(std::string_view text) {
    try {
        const json::value document = json::parse(text);
        std::vector<DcuRow> rows;
        // as_array, as_object and at throw on a wrong type or a missing key, so one bad entry
        // rejects the whole list instead of yielding a partial one; the catch below turns that
        // into a single runtime_error.
        for (const json::value& entry : document.as_array()) {
            const json::object& object = entry.as_object();
            DcuRow row;
            row.id = std::string(object.at("id").as_string());
            row.state = std::string(object.at("state").as_string());
            // The key must be present but may be null, which leaves the optional empty and later
            // shows as "-".
            if (const json::value& seconds = object.at("seconds_since_heartbeat");
                !seconds.is_null()) {
                row.seconds_since_heartbeat = seconds.to_number<std::int64_t>();
            }
            if (const json::value& address = object.at("last_address"); !address.is_null()) {
                row.last_address = std::string(address.as_string());
            }
            // notify and flapping may be missing altogether; the row then keeps the defaults of
            // DcuRow, true and false.
            if (const json::value* notify = object.if_contains("notify")) {
                row.notify = notify->as_bool();
            }
            if (const json::value* flapping = object.if_contains("flapping")) {
                row.flapping = flapping->as_bool();
            }
            rows.push_back(std::move(row));
        }
        return rows;
    } catch (const std::exception& error) {
        throw std::runtime_error(fmt::format("the list of DCUs cannot be read: {}", error.what()));
    }
}

std::string describe_age(std::optional<std::int64_t> seconds) {
    if (!seconds) {
        return "-";
    }
    const std::int64_t s = *seconds;
    // Each unit is kept until two of the next are full, and division rounds down: 119 gives "119 s
    // ago", 120 gives "2 min ago", 7199 gives "119 min ago" and 7200 gives "2 h ago".
    if (s < 120) {
        return fmt::format("{} s ago", s);
    }
    if (s < 120 * 60) {
        return fmt::format("{} min ago", s / 60);
    }
    if (s < 48 * 3600) {
        return fmt::format("{} h ago", s / 3600);
    }
    return fmt::format("{} d ago", s / 86400);
}

std::string render_table(const std::vector<DcuRow>& dcus) {
    struct Line {
        std::string id, state, heartbeat, address;
    };
    std::vector<Line> lines{{"ID", "STATE", "LAST HEARTBEAT", "ADDRESS"}};
    for (const DcuRow& row : dcus) {
        std::string state = printable(row.state);
        if (row.flapping) {
            state += ", flapping";
        }
        if (!row.notify) {
            state += ", notify off";
        }
        lines.push_back({printable(row.id), std::move(state),
                         describe_age(row.seconds_since_heartbeat),
                         row.last_address ? printable(*row.last_address) : "-"});
    }
    // The header is among the lines measured, so a column is never narrower than its title. The
    // address comes last and needs no width.
    std::size_t id_width = 0;
    std::size_t state_width = 0;
    std::size_t heartbeat_width = 0;
    for (const Line& line : lines) {
        id_width = std::max(id_width, line.id.size());
        state_width = std::max(state_width, line.state.size());
        heartbeat_width = std::max(heartbeat_width, line.heartbeat.size());
    }
    std::string table;
    for (const Line& line : lines) {
        table += fmt::format("{:<{}}  {:<{}}  {:<{}}  {}\n", line.id, id_width, line.state,
                             state_width, line.heartbeat, heartbeat_width, line.address);
    }
    return table;
}

CheckResult check_dcus(const std::vector<DcuRow>& all) {
    std::vector<DcuRow> dcus;
    std::copy_if(all.begin(), all.end(), std::back_inserter(dcus),
                 [](const DcuRow& row) { return row.notify; });
    // These point into dcus, which must not grow or be reordered from here on.
    std::vector<const DcuRow*> down;
    std::vector<const DcuRow*> not_seen;
    for (const DcuRow& row : dcus) {
        if (row.state == "Down") {
            // A state other than "Up" and "Down" counts as not seen, so an unfamiliar one cannot
            // pass for up.
            down.push_back(&row);
        } else if (row.state != "Up") {
            not_seen.push_back(&row);
        }
    }
    // Down outranks not seen: with one of each among three DCUs the status is 2 and the line reads
    // "1 of 3 DCUs down: a; 1 not seen: b".
    if (!down.empty()) {
        std::string line = fmt::format("CRITICAL - {} of {} down: {}", down.size(),
                                       count_of(dcus.size()), join_ids(down));
        if (!not_seen.empty()) {
            line += fmt::format("; {} not seen: {}", not_seen.size(), join_ids(not_seen));
        }
        return {2, std::move(line)};
    }
    if (!not_seen.empty()) {
        return {1, fmt::format("WARNING - {} of {} not seen: {}", not_seen.size(),
                               count_of(dcus.size()), join_ids(not_seen))};
    }
    return {0, fmt::format("OK - {} up", count_of(dcus.size()))};
}

namespace {

constexpr double stuck_after_seconds = 60;

}  // namespace

std::string waiting_line(std::string_view metrics) {
    const auto waiting = sample_value(metrics, "ostiar_notifications_waiting");
    const auto oldest = sample_value(metrics, "ostiar_notifications_oldest_waiting_seconds");
    // A mail on its way for a few seconds is the normal case; one held for a minute is news.
    if (!waiting || *waiting < 1 || !oldest || *oldest < stuck_after_seconds) {
        return {};
    }
    const auto count = static_cast<std::int64_t>(*waiting);
    std::string line = fmt::format("{} notification{} waiting", count, count == 1 ? "" : "s");
    const std::string age = describe_age(static_cast<std::int64_t>(*oldest));
    // The age is at least 60 seconds here, so describe_age returns a text ending in " ago": 185
    // gives "3 min ago", cut to "3 min".
    line += fmt::format(", oldest {}", age.substr(0, age.size() - 4));  // without " ago"
    return line;
}

CheckResult check_unreachable(std::string_view why) {
    return {3, fmt::format("UNKNOWN - {}", why)};
}

}  // namespace ostiar::status
