// The /metrics document of the status socket: Prometheus text exposition format 0.0.4, written by
// hand from the counters the service already keeps. Debian's prometheus-cpp-dev would add a second
// set of counters (its registry and metric families, built anew on every scrape) and libraries
// to link and ship, for what a few lines of text do here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/console_refusals.hpp"
#include "app/reload_ledger.hpp"
#include "core/clock.hpp"
#include "core/syslog_writer.hpp"
#include "dcu/registry_snapshot.hpp"
#include "net/http/traffic_counters.hpp"
#include "net/tls/tls_expiry.hpp"

namespace ostiar::app {

inline constexpr std::string_view metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

struct MailTotals {
    std::uint64_t sent = 0;
    std::uint64_t failed = 0;
    // The webhook command's runs, shown only when one is configured.
    bool webhook = false;
    std::uint64_t webhooks_sent = 0;
    std::uint64_t webhooks_failed = 0;
};

// The notifier's counts and queue, read at one moment.
struct NotificationTotals {
    // Notifications in mails sent, by kind: change, flapping, no_longer_flapping, startup,
    // reminder, daily_summary.
    std::array<std::uint64_t, 6> sent{};
    // Changes not mailed, by reason: notify_off, flapping, startup, not_serving, maintenance.
    std::array<std::uint64_t, 5> not_mailed{};
    std::uint64_t not_sent = 0;  // given up on
    std::uint64_t waiting = 0;
    double oldest_waiting_seconds = 0;  // 0 when none waits
    std::vector<std::string> flapping;  // DCU ids
};

struct DcuStateCounts {
    std::uint64_t up = 0;
    std::uint64_t down = 0;
    std::uint64_t not_seen = 0;
};

// The audit trail's writer, read at one moment.
struct AuditTotals {
    std::uint64_t rows = 0;          // stored
    std::uint64_t dropped = 0;       // found the queue full
    std::uint64_t queued = 0;        // not yet stored
    std::uint64_t store_errors = 0;  // opens, batches and prunes the database refused
};

// Everything the document shows, read at one moment.
struct MetricsInput {
    DcuStateCounts dcus;
    // One entry per configured DCU, in the registry's order: the per-DCU series. Their ids come
    // from the configuration alone, so the label sets stay as bounded as dcu_list.
    std::vector<dcu::DcuSnapshot> each_dcu;
    net::TrafficTotals traffic;
    net::TlsExpiry tls_expiry;  // of the TLS files in use
    MailTotals mails;
    NotificationTotals notifications;
    core::LogLineCounts log_lines;
    core::UtcTime started;
    ReloadRecord reloads;
    std::string_view version;
    // Whether this host holds the service address; only the standby of a pair does not.
    bool serving = true;
    std::optional<AuditTotals> audit;  // none without an audit trail: its series are left out
    // The console's refusals by ConsoleRefusal; none without a console: the series is left out.
    std::optional<ConsoleRefusalCounts> console_refusals;
};

std::string render_metrics(const MetricsInput& input);

}  // namespace ostiar::app
