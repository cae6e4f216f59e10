/*
 * Turns the JSON text of the admission rules into an aligned table. render_admission parses the
 * document, writes the heading lines and then one line per rule in document order, and returns the
 * text only once the last rule is read. Lookups and conversions throw on a missing key or a wrong
 * type, and the single catch turns that into one kind of error.
 */
#include "admission_table.hpp"

#include <iterator>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "dcu_table.hpp"

namespace ostiar::status {

namespace {

namespace json = boost::json;

std::string text_of(const json::value& value) {
    return printable(value.as_string());
}

}  // namespace

std::string render_admission(std::string_view text) {
    try {
        // Held by value, as the parsed document is a temporary that a reference into it would not
        // keep alive.
        const json::object document = json::parse(text).as_object();
        fmt::memory_buffer out;
        fmt::format_to(std::back_inserter(out),
                       "Admission: capacity {} connections, a handshake stalls after {} ms\n",
                       document.at("capacity").to_number<std::uint64_t>(),
                       document.at("stall_ms").to_number<std::int64_t>());
        // The widths must stay equal to those of the row format below, or the headings drift off
        // their columns.
        fmt::format_to(std::back_inserter(out), "{:<12} {:<20} {:>8} {:<12} {:<17} {:>8}  {}\n",
                       "STAGE", "REASON", "LIMIT", "UNIT", "ACTION", "REFUSED", "EXEMPT");
        for (const json::value& entry : document.at("rules").as_array()) {
            const json::object& rule = entry.as_object();
            // at() demands the key even where null is allowed: null prints as "-", a count of 0 as
            // 0, and a missing key throws.
            const json::value& refused = rule.at("refused");
            const json::value& exemption = rule.at("exemption");
            fmt::format_to(std::back_inserter(out), "{:<12} {:<20} {:>8} {:<12} {:<17} {:>8}  {}\n",
                           text_of(rule.at("stage")), text_of(rule.at("reason")),
                           rule.at("limit").to_number<std::uint64_t>(), text_of(rule.at("unit")),
                           text_of(rule.at("action")),
                           refused.is_null() ? std::string("-")
                                             : std::to_string(refused.to_number<std::uint64_t>()),
                           exemption.is_null() ? std::string("-") : text_of(exemption));
        }
        return fmt::to_string(out);
    } catch (const std::exception& error) {
        throw std::runtime_error(fmt::format("not an admission table: {}", error.what()));
    }
}

}  // namespace ostiar::status
