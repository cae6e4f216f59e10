/*
 * Builds one entry per configured DCU, updates it as heartbeats and certificate times come in, and
 * turns it into change descriptions and debug text. Nothing here takes a lock; handle_heartbeat
 * calls in with the registry mutex held. To report a change, copy the entry before
 * record_heartbeat, because describe_change needs the old times that the heartbeat overwrites.
 */
#include "dcu/registry.hpp"

#include <cstdint>
#include <iterator>
#include <unordered_set>

#include <fmt/format.h>

#include "core/debug_text.hpp"

namespace ostiar::dcu {

DcuRegistry get_dcu_config(const core::SystemConfig& config, const core::Clock& clock) {
    DcuRegistry registry;
    for (const core::DcuConfig& dcu : config.dcu_list) {
        // The global timeout fills in only for a DCU that has none, so an explicit 0 stays 0.
        DcuInfo info{
            .dcu_config = {dcu.id_string, dcu.door_timeout.value_or(config.global.dcu.door_timeout),
                           dcu.notify},
            .dcu_status = OnlineStatus::NotSeen,
            .last_seen = clock.utc(),
            .last_seen_monotonic = clock.monotonic(),
            .last_address = std::nullopt,
        };
        // Assigning matters for a repeated id: door-1 listed with timeout 5 and then 9 ends with
        // 9, where a plain insert would keep 5.
        registry.insert_or_assign(dcu.id_string, std::move(info));
    }
    return registry;
}

std::vector<std::string> configuration_order(const core::SystemConfig& config) {
    std::vector<std::string> order;
    // The views point into the strings of config, which stay put during the loop; views into order
    // could dangle when the vector grows.
    std::unordered_set<std::string_view> seen;
    for (const core::DcuConfig& dcu : config.dcu_list) {
        if (seen.insert(dcu.id_string).second) {
            order.push_back(dcu.id_string);
        }
    }
    return order;
}

bool record_heartbeat(DcuInfo& info, const core::Clock& clock) {
    info.last_seen = clock.utc();
    info.last_seen_monotonic = clock.monotonic();
    info.heard = true;
    // The times above are refreshed for a DCU already Up too, so a run of heartbeats returns true
    // only for its first.
    if (info.dcu_status == OnlineStatus::Up) {
        return false;
    }
    info.dcu_status = OnlineStatus::Up;
    return true;
}

void record_certificate_expiry(DcuInfo& info, std::optional<core::UtcTime> not_after) {
    // An unreadable time says nothing new: the last one read stays.
    if (not_after && info.certificate_expiry != not_after) {
        info.certificate_expiry = not_after;
    }
}

DcuChange describe_change(const DcuInfo& before, ChangeKind kind, core::UtcTime now_utc,
                          core::MonotonicTime now_monotonic) {
    DcuChange change;
    change.id = before.dcu_config.id_string;
    change.kind = kind;
    change.at = now_utc;
    change.at_monotonic = now_monotonic;
    if (before.heard) {
        change.last_heartbeat = before.last_seen;
    }
    // For a DCU never heard this counts from the registry's build: built at 100 s, first heartbeat
    // at 130 s, gives 30 s.
    change.silent_or_away = now_monotonic - before.last_seen_monotonic;
    change.in_maintenance = in_maintenance(before, now_utc);
    return change;
}

bool in_maintenance(const DcuInfo& info, core::UtcTime now) {
    // At exactly maintenance_until the maintenance is already over.
    return info.maintenance_until && now < *info.maintenance_until;
}

std::string_view to_string(OnlineStatus status) {
    switch (status) {
        case OnlineStatus::Up:
            return "Up";
        case OnlineStatus::Down:
            return "Down";
        case OnlineStatus::NotSeen:
            return "NotSeen";
    }
    return "NotSeen";
}

namespace {

void append(fmt::memory_buffer& out, std::string_view text) {
    out.append(text.data(), text.data() + text.size());
}

// `value` in exactly `width` digits, zero-padded (it always fits: a field of a date or a time).
void append_digits(fmt::memory_buffer& out, std::uint64_t value, int width) {
    // Twenty digits hold the largest 64-bit value, so width must not exceed 20. Filling runs from
    // the right: 7 in width 2 gives 07.
    char digits[20] = {};
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(digits, digits + width);
}

}  // namespace

// Written digit by digit: the heartbeat's debug line renders one on every request.
void append_utc(fmt::memory_buffer& out, core::UtcTime time) {
    using namespace std::chrono;
    // Rounds down, not toward zero: one second before 1970 falls on 1969-12-31 with 23:59:59 left,
    // so no clock field is negative when cast to unsigned below.
    auto day = floor<days>(time);
    year_month_day date{day};
    hh_mm_ss<nanoseconds> clock_time{time - day};
    const int year = static_cast<int>(date.year());
    // Other years go through fmt, since append_digits has no sign and would cut a fifth digit.
    if (year >= 0 && year <= 9999) {
        append_digits(out, static_cast<unsigned>(year), 4);
    } else {
        fmt::format_to(std::back_inserter(out), "{:04}", year);
    }
    out.push_back('-');
    append_digits(out, static_cast<unsigned>(date.month()), 2);
    out.push_back('-');
    append_digits(out, static_cast<unsigned>(date.day()), 2);
    out.push_back('T');
    append_digits(out, static_cast<std::uint64_t>(clock_time.hours().count()), 2);
    out.push_back(':');
    append_digits(out, static_cast<std::uint64_t>(clock_time.minutes().count()), 2);
    out.push_back(':');
    append_digits(out, static_cast<std::uint64_t>(clock_time.seconds().count()), 2);
    const auto nanos = static_cast<std::uint64_t>(clock_time.subseconds().count());
    if (nanos != 0) {
        out.push_back('.');
        // The shortest of three widths that loses nothing: 500'000'000 ns gives .500, 250'000
        // gives .000250 and 1'500 gives .000001500.
        if (nanos % 1'000'000 == 0) {
            append_digits(out, nanos / 1'000'000, 3);
        } else if (nanos % 1'000 == 0) {
            append_digits(out, nanos / 1'000, 6);
        } else {
            append_digits(out, nanos, 9);
        }
    }
    out.push_back('Z');
}

std::string render_utc(core::UtcTime time) {
    fmt::memory_buffer out;
    append_utc(out, time);
    return fmt::to_string(out);
}

void append_render(fmt::memory_buffer& out, const DcuInfo& info) {
    const core::DcuConfig& config = info.dcu_config;
    append(out, "DcuInfo { dcu_config: DcuConfig { id_string: ");
    core::append_debug_quoted(out, config.id_string);
    append(out, ", door_timeout: ");
    // Entries from get_dcu_config always take the first branch.
    if (config.door_timeout) {
        fmt::format_to(std::back_inserter(out), "Some({})", *config.door_timeout);
    } else {
        append(out, "None");
    }
    append(out, " }, dcu_status: ");
    append(out, to_string(info.dcu_status));
    append(out, ", last_seen: ");
    append_utc(out, info.last_seen);
    append(out, " }");
}

std::string render(const DcuInfo& info) {
    fmt::memory_buffer out;
    append_render(out, info);
    return fmt::to_string(out);
}

}  // namespace ostiar::dcu
