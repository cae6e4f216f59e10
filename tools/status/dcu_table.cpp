/*
 * Turns the service's JSON list of DCUs into rows and renders them as aligned text for a terminal.
 * Data runs from parse_dcus, through rows_in_state when a filter is wanted, into render_table,
 * which builds its cells with describe_age and printable. The rows keep the text as the service
 * sent it; control characters are replaced only when a cell is built. waiting_line stands apart:
 * it reads the metrics text and borrows describe_age for its wording.
 */
#include "dcu_table.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "local_time_text.hpp"
#include "metric_sample.hpp"

namespace ostiar::status {

namespace {

namespace json = boost::json;

}  // namespace

// The keys id, state, seconds_since_heartbeat and last_address must be there, as at() throws
// without them; the last two may be null, which leaves the field empty. notify, flapping and
// maintenance_until may be missing and then keep DcuRow's defaults. One entry that does not fit
// fails the whole list, so no caller works on a part of it.
std::vector<DcuRow> parse_dcus(std::string_view text) {
    try {
        const json::value document = json::parse(text);
        std::vector<DcuRow> rows;
        for (const json::value& entry : document.as_array()) {
            const json::object& object = entry.as_object();
            DcuRow row;
            row.id = std::string(object.at("id").as_string());
            row.state = std::string(object.at("state").as_string());
            if (const json::value& seconds = object.at("seconds_since_heartbeat");
                !seconds.is_null()) {
                row.seconds_since_heartbeat = seconds.to_number<std::int64_t>();
            }
            if (const json::value& address = object.at("last_address"); !address.is_null()) {
                row.last_address = std::string(address.as_string());
            }
            if (const json::value* notify = object.if_contains("notify")) {
                row.notify = notify->as_bool();
            }
            if (const json::value* flapping = object.if_contains("flapping")) {
                row.flapping = flapping->as_bool();
            }
            if (const json::value* until = object.if_contains("maintenance_until")) {
                row.maintenance_until = std::string(until->as_string());
            }
            rows.push_back(std::move(row));
        }
        return rows;
    } catch (const std::exception& error) {
        throw std::runtime_error(fmt::format("the list of DCUs cannot be read: {}", error.what()));
    }
}

std::string printable(std::string_view text) {
    std::string shown(text);
    // The cast keeps the bytes of UTF-8 text: where char is signed, 0xC3 would be negative, count
    // as below 0x20 and become '?'.
    std::replace_if(
        shown.begin(), shown.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
    return shown;
}

// A unit is used until two of the next one are full, so the truncating division does not show "1
// min", "1 h" or "1 d": 119 gives "119 s ago", 120 "2 min ago", 7200 "2 h ago" and 172800 "2 d
// ago".
std::string describe_age(std::optional<std::int64_t> seconds) {
    if (!seconds) {
        return "never";
    }
    const std::int64_t s = *seconds;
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
    // The header is a line like the others, so that its titles count towards the column widths
    // too.
    std::vector<Line> lines{{"ID", "STATE", "LAST HEARTBEAT", "ADDRESS"}};
    for (const DcuRow& row : dcus) {
        std::string state = printable(row.state);
        if (row.flapping) {
            state += ", flapping";
        }
        if (!row.notify) {
            state += ", notify off";
        }
        if (row.maintenance_until) {
            state += fmt::format(", maintenance until {}",
                                 printable(local_minute_text(*row.maintenance_until)));
        }
        lines.push_back({printable(row.id), std::move(state),
                         describe_age(row.seconds_since_heartbeat),
                         row.last_address ? printable(*row.last_address) : "-"});
    }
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
        // Each "{:<{}}" takes a text and then its width. The address comes last and unpadded, so
        // lines carry no trailing blanks.
        table += fmt::format("{:<{}}  {:<{}}  {:<{}}  {}\n", line.id, id_width, line.state,
                             state_width, line.heartbeat, heartbeat_width, line.address);
    }
    return table;
}

// The match is exact, so "down" finds nothing here; parse_options already stores the service's own
// spelling.
std::vector<DcuRow> rows_in_state(const std::vector<DcuRow>& dcus, std::string_view state) {
    std::vector<DcuRow> rows;
    std::copy_if(dcus.begin(), dcus.end(), std::back_inserter(rows),
                 [&](const DcuRow& row) { return row.state == state; });
    return rows;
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
    // An oldest of 200.7 is cut to 200, described as "3 min ago" and shown as "3 min". The value
    // is known to be present here, so "never", which lacks the ending cut off below, cannot come
    // back.
    const std::string age = describe_age(static_cast<std::int64_t>(*oldest));
    line += fmt::format(", oldest {}", age.substr(0, age.size() - 4));  // without " ago"
    return line;
}

}  // namespace ostiar::status
