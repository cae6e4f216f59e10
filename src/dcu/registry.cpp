#include "dcu/registry.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "core/debug_text.hpp"

namespace ostiar::dcu {

DcuRegistry get_dcu_config(const core::SystemConfig& config, const core::Clock& clock) {
    DcuRegistry registry;
    for (const core::DcuConfig& dcu : config.dcu_list) {
        DcuInfo info{
            .dcu_config = {dcu.id_string,
                           dcu.door_timeout.value_or(config.global.dcu.door_timeout)},
            .dcu_status = OnlineStatus::NotSeen,
            .last_seen = clock.utc(),
            .last_seen_monotonic = clock.monotonic(),
            .last_address = std::nullopt,
        };
        registry.insert_or_assign(dcu.id_string, std::move(info));
    }
    return registry;
}

std::vector<std::string> configuration_order(const core::SystemConfig& config) {
    std::vector<std::string> order;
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
    if (info.dcu_status == OnlineStatus::Up) {
        return false;
    }
    info.dcu_status = OnlineStatus::Up;
    return true;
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

std::string render_utc(core::UtcTime time) {
    using namespace std::chrono;
    auto day = floor<days>(time);
    year_month_day date{day};
    hh_mm_ss<nanoseconds> clock_time{time - day};
    auto nanos = clock_time.subseconds().count();
    std::string fraction;
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) {
            fraction = fmt::format(".{:03}", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            fraction = fmt::format(".{:06}", nanos / 1'000);
        } else {
            fraction = fmt::format(".{:09}", nanos);
        }
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock_time.hours().count(), clock_time.minutes().count(),
                       clock_time.seconds().count(), fraction);
}

std::string render(const DcuInfo& info) {
    const core::DcuConfig& config = info.dcu_config;
    std::string door_timeout =
        config.door_timeout ? fmt::format("Some({})", *config.door_timeout) : "None";
    return fmt::format(
        "DcuInfo {{ dcu_config: DcuConfig {{ id_string: {}, door_timeout: {} }}, dcu_status: {}, "
        "last_seen: {} }}",
        core::debug_quoted(config.id_string), door_timeout, to_string(info.dcu_status),
        render_utc(info.last_seen));
}

}  // namespace ostiar::dcu
