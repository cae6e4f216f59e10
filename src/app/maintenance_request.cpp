/*
 * Turns the query into a DCU id and either an end time or a request to clear, checks it against
 * `now`, then writes the outcome to the registry entry. Parsing and time checks finish before the
 * mutex is taken, so a 400 leaves the registry untouched. The confirmation is worded under the
 * lock, then logged and returned once it is released.
 */
#include "app/maintenance_request.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "dcu/query.hpp"
#include "dcu/registry.hpp"

namespace ostiar::app {

namespace {

constexpr std::string_view text_type = "text/plain; charset=utf-8";

net::HttpResponse answer(unsigned status, std::string text) {
    return {status, std::move(text) + "\n", text_type};
}

std::optional<std::int64_t> parse_seconds(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end check refuses `12x`; a
    // number too large for 64 bits sets the error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

net::HttpResponse apply_maintenance_request(dcu::SharedRegistry& shared, std::string_view query,
                                            core::UtcTime now) {
    std::optional<std::string> id;
    std::optional<std::string> until_text;
    bool end = false;
    for (auto& [name, value] : dcu::parse_form_urlencoded(query)) {
        if (name == "dcu" && !id) {
            id = std::move(value);
        } else if (name == "until" && !until_text) {
            until_text = std::move(value);
        } else if (name == "end") {
            end = true;
        } else {
            return answer(400, fmt::format("unexpected or repeated field {}", name));
        }
    }
    // Equal flags mean both or neither were given: `end` with `until` compares true with true and
    // is refused, as is false with false.
    if (!id || id->empty() || end == until_text.has_value()) {
        return answer(400, "the query needs dcu=ID and either until=SECONDS or end");
    }
    std::optional<core::UtcTime> until;
    if (until_text) {
        const std::optional<std::int64_t> seconds = parse_seconds(*until_text);
        // Up to the year 9999: render_utc writes four digits.
        if (!seconds || *seconds > 253'402'300'799) {
            return answer(400, "until needs the seconds since the epoch");
        }
        until = core::UtcTime(std::chrono::seconds(*seconds));
        if (*until <= now) {
            return answer(400, fmt::format("{} has passed", dcu::render_utc(*until)));
        }
    }
    std::string text;
    {
        // Held across lookup and write: a reload can replace the registry, which would leave the
        // iterator dangling.
        std::lock_guard lock(shared.mutex);
        const auto entry = shared.registry.find(*id);
        if (entry == shared.registry.end()) {
            return answer(404, fmt::format("DCU {} is not configured", *id));
        }
        // Empty for the `end` form, which clears the entry.
        entry->second.maintenance_until = until;
        text = until ? fmt::format("DCU {} in maintenance until {}: its changes are not mailed",
                                   *id, dcu::render_utc(*until))
                     : fmt::format("DCU {} out of maintenance", *id);
    }
    spdlog::info("{}", text);
    return answer(200, std::move(text));
}

}  // namespace ostiar::app
