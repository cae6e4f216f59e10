// The JSON documents behind the console's pages. Every text in them is data for the page's
// script, which puts it into the page as text, never as markup.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/console_refusals.hpp"
#include "app/status_metrics.hpp"
#include "console/audit_search.hpp"
#include "core/clock.hpp"
#include "dcu/registry_snapshot.hpp"
#include "net/tls/handshake_failure.hpp"

namespace ostiar::console {

struct DoorsView {
    std::vector<dcu::DcuSnapshot> dcus;
    std::vector<core::UtcTime> since;  // one per DCU
    std::vector<std::string> flapping;
    core::UtcTime now;
    core::MonotonicTime now_monotonic;
};

// {"now", "doors": [{id, state, since, last_seen (null before a heartbeat),
// seconds_since_heartbeat, address, certificate_expiry, notify, flapping, maintenance (its end,
// or false when the door is in none)}]}; times local with their offset.
std::string doors_json(const DoorsView& view);

// What the door page shows beside the door's own entry (null when it is not configured): its
// state changes, decisions and events of the last days, each a table (null without a trail).
struct DoorView {
    std::optional<DoorsView> door;  // the door alone, when configured
    std::optional<SearchTable> changes;
    std::optional<SearchTable> decisions;
    std::optional<SearchTable> events;
    std::optional<std::string> audit_problem;  // why the trail could not be read
};
std::string door_json(const DoorView& view);

struct NowView {
    core::UtcTime now;
    std::optional<SearchTable> denials;  // of the last hour; none without a trail
    std::optional<std::string> audit_problem;
    std::vector<net::HandshakeFailure> refused_handshakes;  // of the last hour
    std::optional<app::NotificationTotals> notifications;
    std::optional<app::MailTotals> mails;
    std::optional<bool> serving;
    std::array<std::uint64_t, app::console_refusal_kinds> console_refusals{};
};
std::string now_json(const NowView& view);

}  // namespace ostiar::console
