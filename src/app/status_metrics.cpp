/*
 * Writes the whole /metrics document from one `MetricsInput`, reading nothing else.
 * `render_metrics` sends each family to a `MetricsText`, which appends lines to a single string,
 * and takes that string at the end. Helpers cover the families with one series per DCU and those
 * with time stamps. Series whose value is unknown or whose feature is not configured are left out
 * rather than written as 0, while most counters are shown from 0 on. Several label names are found
 * by array position, so their order must match that of the counters.
 */
#include "app/status_metrics.hpp"

#include <iterator>
#include <optional>

#include <fmt/format.h>

namespace ostiar::app {

namespace {

// A label value between double quotes: backslash, double quote and line feed are escaped.
std::string label_value(std::string_view text) {
    // Without the escapes a quote in the text would end the label early and a line feed would
    // split the sample. As an example, a"b becomes a\"b. The reserved size is only a minimum, as
    // each escape adds a character.
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '"':
                escaped += "\\\"";
                break;
            case '\n':
                escaped += "\\n";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// Collects the document line by line. The text format wants the samples of a family together and
// after its header, and nothing here checks that: callers write `family` first, then all of its
// samples, before they start the next one.
class MetricsText {
  public:
    // `help` is copied as it is, without escaping, so it must not contain a line feed or a
    // backslash.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        fmt::format_to(std::back_inserter(text_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                       type);
    }

    // `labels` is the finished text between the braces, its values already escaped by the caller.
    // When it is empty the braces go too: `name 1` against `name{id="a"} 1`.
    template <typename Value>
    void sample(std::string_view name, Value value, std::string_view labels = {}) {
        fmt::format_to(std::back_inserter(text_), "{}{}{}{} {}\n", name, labels.empty() ? "" : "{",
                       labels, labels.empty() ? "" : "}", value);
    }

    // A family of one sample without labels.
    template <typename Value>
    void single(std::string_view name, std::string_view type, std::string_view help, Value value) {
        family(name, type, help);
        sample(name, value);
    }

    // Moves the text out, so this is the last call on the object.
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
};

// Seconds since the epoch with milliseconds, as Prometheus reads a time stamp.
std::string epoch_seconds(core::UtcTime time) {
    // Seconds and fraction are cut from one whole number of milliseconds, and the fraction is
    // padded to three digits: 1700000000005 ms gives 1700000000.005, where without the padding it
    // would read .5.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
    return fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

// The states that get a series for each DCU. A state missing here would leave a DCU in it with 0
// on every line.
constexpr dcu::OnlineStatus all_states[] = {dcu::OnlineStatus::Up, dcu::OnlineStatus::Down,
                                            dcu::OnlineStatus::NotSeen};

// `ids[i]` is the finished id label of `dcus[i]`, so both vectors must have the same length and
// order.
void render_certificate_expiry(MetricsText& out, const std::vector<dcu::DcuSnapshot>& dcus,
                               const std::vector<std::string>& ids) {
    out.family("ostiar_dcu_certificate_expiry_timestamp_seconds", "gauge",
               "When the client certificate the DCU last identified itself with expires, since "
               "unix epoch in seconds; absent until its first identified request.");
    for (std::size_t i = 0; i < dcus.size(); ++i) {
        // Left out rather than written as 0, which would read as a certificate that expired in
        // 1970.
        if (dcus[i].certificate_expiry) {
            out.sample("ostiar_dcu_certificate_expiry_timestamp_seconds",
                       epoch_seconds(*dcus[i].certificate_expiry), ids[i]);
        }
    }
}

// A family of one time stamp, left out when the time is unknown.
void single_time(MetricsText& out, std::string_view name, std::string_view help,
                 std::optional<core::UtcTime> time) {
    // The header is skipped along with the sample, so an unknown time leaves no empty family
    // behind.
    if (time) {
        out.single(name, "gauge", help, epoch_seconds(*time));
    }
}

void render_tls_expiry(MetricsText& out, const net::TlsExpiry& expiry) {
    single_time(out, "ostiar_server_certificate_expiry_timestamp_seconds",
                "When the server certificate expires, since unix epoch in seconds.",
                expiry.server_certificate);
    single_time(out, "ostiar_ca_certificate_expiry_timestamp_seconds",
                "When the CA certificate expires, since unix epoch in seconds.",
                expiry.ca_certificate);
    single_time(out, "ostiar_crl_next_update_timestamp_seconds",
                "The revocation list's next update, since unix epoch in seconds; absent without "
                "a list or a next update.",
                expiry.crl_next_update);
}

// Walks the DCUs once per family instead of writing all series of one DCU in a row, because the
// samples of a family have to stay together.
void render_each_dcu(MetricsText& out, const std::vector<dcu::DcuSnapshot>& dcus) {
    std::vector<std::string> ids;
    ids.reserve(dcus.size());
    for (const dcu::DcuSnapshot& entry : dcus) {
        // Escaped and formatted once here, then reused as the label of each family below.
        ids.push_back(fmt::format(R"(id="{}")", label_value(entry.id)));
    }
    out.family("ostiar_dcu_up", "gauge", "1 when the DCU is up, 0 when it is down or not seen.");
    for (std::size_t i = 0; i < dcus.size(); ++i) {
        out.sample("ostiar_dcu_up", dcus[i].status == dcu::OnlineStatus::Up ? 1 : 0, ids[i]);
    }
    out.family("ostiar_dcu_state", "gauge", "The DCU's state: 1 for its state, 0 for the others.");
    for (std::size_t i = 0; i < dcus.size(); ++i) {
        // Three lines per DCU, of which one is 1: a DCU that is Down gives 0, 1, 0. A change of
        // state thus moves the 1 between series that already exist.
        for (const dcu::OnlineStatus state : all_states) {
            out.sample("ostiar_dcu_state", dcus[i].status == state ? 1 : 0,
                       fmt::format(R"({},state="{}")", ids[i], dcu::to_string(state)));
        }
    }
    out.family("ostiar_dcu_last_heartbeat_timestamp_seconds", "gauge",
               "When the DCU's last heartbeat came, since unix epoch in seconds; absent until "
               "its first.");
    for (std::size_t i = 0; i < dcus.size(); ++i) {
        // Asks `heard` and not the status, since a DCU can be Down without ever having sent a
        // heartbeat and then has no time to show.
        if (dcus[i].heard) {
            out.sample("ostiar_dcu_last_heartbeat_timestamp_seconds",
                       epoch_seconds(dcus[i].last_seen), ids[i]);
        }
    }
    out.family("ostiar_dcu_notify", "gauge",
               "1 when changes of the DCU are mailed, 0 when its notifications are off.");
    for (std::size_t i = 0; i < dcus.size(); ++i) {
        out.sample("ostiar_dcu_notify", dcus[i].notify ? 1 : 0, ids[i]);
    }
    render_certificate_expiry(out, dcus, ids);
}

}  // namespace

std::string render_metrics(const MetricsInput& input) {
    MetricsText out;

    out.single("ostiar_serving", "gauge",
               "1 when this host holds the service address and serves the DCUs, 0 while it "
               "stands by.",
               input.serving ? 1 : 0);

    // All three states are written even at 0, so a series does not vanish when its last DCU leaves
    // the state.
    out.family("ostiar_dcus", "gauge", "Configured DCUs by state.");
    out.sample("ostiar_dcus", input.dcus.up, R"(state="Up")");
    out.sample("ostiar_dcus", input.dcus.down, R"(state="Down")");
    out.sample("ostiar_dcus", input.dcus.not_seen, R"(state="NotSeen")");
    render_each_dcu(out, input.each_dcu);

    out.family("ostiar_requests_total", "counter",
               "Requests answered, by route, status and protocol.");
    // Only the combinations present in the totals get a line; there is no fixed list to fill up
    // with zeros.
    for (const net::RequestCount& requests : input.traffic.requests) {
        out.sample(
            "ostiar_requests_total", requests.count,
            fmt::format(R"(route="{}",status="{}",protocol="{}")", label_value(requests.route),
                        label_value(requests.status), net::to_string(requests.version)));
    }

    out.single("ostiar_open_connections", "gauge",
               "Open DCU connections, those still in their TLS handshake included.",
               input.traffic.open_connections);

    out.single("ostiar_tls_handshakes_total", "counter", "TLS handshakes completed.",
               input.traffic.handshakes_completed);

    out.family("ostiar_tls_handshake_failures_total", "counter",
               "TLS handshakes failed, by reason.");
    // The index is both the position in the counters and the value of the enum, so the kinds must
    // be numbered from 0 without gaps. Kinds that have not occurred are written as 0.
    for (std::size_t kind = 0; kind < net::handshake_failure_kinds; ++kind) {
        out.sample("ostiar_tls_handshake_failures_total", input.traffic.handshakes_failed[kind],
                   fmt::format(R"(reason="{}")",
                               net::to_string(static_cast<net::HandshakeFailureKind>(kind))));
    }

    render_tls_expiry(out, input.tls_expiry);

    out.single("ostiar_mails_sent_total", "counter", "Notification mails the mail command took.",
               input.mails.sent);
    out.single("ostiar_mails_failed_total", "counter",
               "Notification mails that failed or could not be started.", input.mails.failed);
    // Depends on the flag and not on the counts: a configured webhook that has not run yet shows 0
    // in both series.
    if (input.mails.webhook) {
        out.single("ostiar_webhooks_sent_total", "counter",
                   "Notifications the webhook command took.", input.mails.webhooks_sent);
        out.single("ostiar_webhooks_failed_total", "counter",
                   "Notifications the webhook command failed or could not be started for.",
                   input.mails.webhooks_failed);
    }

    // Names by position for `NotificationTotals::sent`: `sent[2]` is labelled no_longer_flapping.
    // A new kind needs its name at the same index here and a larger size in both arrays.
    static constexpr std::array<std::string_view, 6> kinds{
        "change", "flapping", "no_longer_flapping", "startup", "reminder", "daily_summary"};
    // Reminders and summaries exist only where they are configured: their series start with
    // the first one, so that a site without them sees the document it always did.
    constexpr std::size_t always_shown = 4;
    out.family("ostiar_notifications_sent_total", "counter",
               "Notifications in mails the mail command took, by kind.");
    for (std::size_t kind = 0; kind < kinds.size(); ++kind) {
        // With counts of 3, 0, 0, 1, 0, 2 the first four are written, zeros included, the reminder
        // at index 4 is skipped, and daily_summary appears with 2.
        if (kind < always_shown || input.notifications.sent[kind] > 0) {
            out.sample("ostiar_notifications_sent_total", input.notifications.sent[kind],
                       fmt::format(R"(kind="{}")", kinds[kind]));
        }
    }
    // Names by position for `NotificationTotals::not_mailed`, under the same rule as the kinds
    // above; here each reason is written even at 0.
    static constexpr std::array<std::string_view, 5> reasons{"notify_off", "flapping", "startup",
                                                             "not_serving", "maintenance"};
    out.family("ostiar_changes_not_mailed_total", "counter",
               "DCU changes logged but not mailed, by reason.");
    for (std::size_t reason = 0; reason < reasons.size(); ++reason) {
        out.sample("ostiar_changes_not_mailed_total", input.notifications.not_mailed[reason],
                   fmt::format(R"(reason="{}")", reasons[reason]));
    }
    out.single("ostiar_notifications_not_sent_total", "counter",
               "Notifications given up on: still refused after a day, or left at a stop.",
               input.notifications.not_sent);
    out.single("ostiar_notifications_waiting", "gauge",
               "Notifications not yet sent, the one being sent included.",
               input.notifications.waiting);
    out.family("ostiar_notifications_oldest_waiting_seconds", "gauge",
               "Age of the oldest notification not yet sent; 0 when none waits.");
    // Formatted before it reaches `sample`, which fixes the value at three decimals: 2.5 is
    // written as 2.500, and an empty queue as 0.000.
    out.sample("ostiar_notifications_oldest_waiting_seconds",
               fmt::format("{:.3f}", input.notifications.oldest_waiting_seconds));

    out.single("ostiar_log_lines_written_total", "counter", "System log lines written.",
               input.log_lines.written);
    out.single("ostiar_log_lines_lost_total", "counter",
               "System log lines lost because the queue to the log daemon was full.",
               input.log_lines.dropped);

    // Carries no ostiar prefix because this is the customary Prometheus name for a process's
    // start, which common dashboards and uptime queries look for.
    out.family("process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.");
    // Rounded down to whole milliseconds first, so that the seconds and the three digits after the
    // point come from the same number.
    const auto started_ms =
        std::chrono::floor<std::chrono::milliseconds>(input.started).time_since_epoch().count();
    out.sample("process_start_time_seconds",
               fmt::format("{}.{:03}", started_ms / 1000, started_ms % 1000));

    out.family("ostiar_reloads_total", "counter", "Reloads on SIGHUP, by result.");
    out.sample("ostiar_reloads_total", input.reloads.applied, R"(result="applied")");
    out.sample("ostiar_reloads_total", input.reloads.failed, R"(result="failed")");
    out.single("ostiar_connections_closed_on_reload_total", "counter",
               "Open DCU connections closed because a reload's TLS files refuse their "
               "certificate.",
               input.traffic.connections_closed_on_reload);
    // The counts are indexed by the rule's enum value. The series for the reserve and the family
    // by stage and reason both read through this, so they show the same number for the same rule.
    const auto refused = [&input](net::AdmissionRule rule) {
        return input.traffic.connections_refused[static_cast<std::size_t>(rule)];
    };
    out.single("ostiar_connections_refused_for_reserve_total", "counter",
               "New connections closed at once because only the descriptors kept for identified "
               "DCUs were left and their address had not identified.",
               refused(net::AdmissionRule::identified_reserve));
    out.family("ostiar_connections_refused_total", "counter",
               "Connections refused by an admission rule, closed or their stalled handshake "
               "displaced, by stage and reason.");
    // Stage and reason are the only labels, so two refusing rules must not share both: their lines
    // would be one series with two values.
    for (const net::AdmissionRuleInfo& rule : net::admission_rules) {
        if (!net::refuses(rule)) {
            continue;  // new connections wait in the backlog
        }
        out.sample(
            "ostiar_connections_refused_total", refused(rule.rule),
            fmt::format(R"(stage="{}",reason="{}")", net::to_string(rule.stage), rule.reason));
    }
    out.single("ostiar_configuration_load_time_seconds", "gauge",
               "When the running configuration was read, since unix epoch in seconds.",
               epoch_seconds(input.reloads.loaded));
    // Before the first reload there is no result to report, and a success of 0 would look like a
    // refused one. Both series therefore start together with that reload.
    if (input.reloads.last_reload) {
        out.single("ostiar_last_reload_time_seconds", "gauge",
                   "When the last reload ran, since unix epoch in seconds.",
                   epoch_seconds(*input.reloads.last_reload));
        out.single("ostiar_last_reload_success", "gauge",
                   "1 when the last reload was applied, 0 when it was refused.",
                   input.reloads.last_result == ReloadResult::applied ? 1 : 0);
    }

    // Without a trail all four series are missing, which keeps "no audit" apart from a trail that
    // has stored nothing yet.
    if (input.audit) {
        out.single("ostiar_audit_rows_total", "counter", "Rows stored in the audit trail.",
                   input.audit->rows);
        out.single("ostiar_audit_dropped_total", "counter",
                   "Audit rows dropped because the queue to the database was full.",
                   input.audit->dropped);
        out.single("ostiar_audit_queue", "gauge", "Audit rows queued and not yet stored.",
                   input.audit->queued);
        out.single("ostiar_audit_errors_total", "counter",
                   "Opens, batches and prunes of the audit database that failed; the rows wait "
                   "and are tried again.",
                   input.audit->store_errors);
    }
    if (input.console_refusals) {
        out.family("ostiar_console_refused_total", "counter",
                   "Connections the console refused, by reason: a failed handshake, a DCU's "
                   "certificate, a name not among the operators.");
        // Position i of the counts stands for the `ConsoleRefusal` with value i, and the label is
        // taken from that value. Reasons with no refusals so far are written as 0.
        for (std::size_t i = 0; i < input.console_refusals->size(); ++i) {
            out.sample("ostiar_console_refused_total", (*input.console_refusals)[i],
                       fmt::format(R"(reason="{}")", to_string(static_cast<ConsoleRefusal>(i))));
        }
    }
    // A sample's value can only be a number, so the version travels as a label on a constant 1. It
    // is escaped like other label text.
    out.family("ostiar_build_info", "gauge", "The version of ostiar; the value is always 1.");
    out.sample("ostiar_build_info", 1, fmt::format(R"(version="{}")", label_value(input.version)));
    return out.take();
}

}  // namespace ostiar::app
