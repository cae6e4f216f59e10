/*
 * Answers the requests of the status socket. `make_status_application` moves the sources into a
 * handler, and `serve` picks the answer by path, then checks the method. For a read it copies the
 * registry and the counters first and hands only those copies to the renderers. Sources that were
 * not set get a stand-by value here, so the renderers need not know which parts of the service are
 * configured. A path that matches nothing ends in 404.
 */
#include "app/status_application.hpp"

#include "app/console_refusals.hpp"
#include "app/maintenance_request.hpp"
#include "app/metrics_only.hpp"
#include "app/responses.hpp"
#include "app/status_documents.hpp"
#include "app/version.hpp"
#include "core/syslog_sink.hpp"
#include "dcu/registry_snapshot.hpp"
#include "net/admission/admission_in_force.hpp"
#include "net/tls/recent_handshake_failures.hpp"

namespace ostiar::app {

namespace {

// Counts the same copy that the per-DCU series are rendered from, so within one scrape the totals
// by state agree with those series.
DcuStateCounts count_states(const std::vector<dcu::DcuSnapshot>& dcus) {
    DcuStateCounts counts;
    for (const dcu::DcuSnapshot& entry : dcus) {
        switch (entry.status) {
            case dcu::OnlineStatus::Up:
                ++counts.up;
                break;
            case dcu::OnlineStatus::Down:
                ++counts.down;
                break;
            case dcu::OnlineStatus::NotSeen:
                ++counts.not_seen;
                break;
        }
    }
    return counts;
}

// The snapshot as /dcus shows it: a maintenance that has passed is no longer one.
std::vector<dcu::DcuSnapshot> current_snapshot(dcu::SharedRegistry& shared, core::UtcTime now) {
    // A copy of the registry's entries: the reset below changes what is shown, not what the
    // registry holds.
    std::vector<dcu::DcuSnapshot> dcus = dcu::take_snapshot(shared);
    for (dcu::DcuSnapshot& entry : dcus) {
        // The end itself no longer counts: a maintenance until 12:00:00 is gone when read at
        // 12:00:00.
        if (entry.maintenance_until && *entry.maintenance_until <= now) {
            entry.maintenance_until.reset();
        }
    }
    return dcus;
}

net::HttpResponse refuse_method(std::string_view allowed) {
    net::HttpResponse refused{405, {}, std::nullopt};
    refused.allow = allowed;
    return refused;
}

net::HttpResponse serve(const StatusSources& sources, const net::HttpRequest& request) {
    // The one write; everything else only reads.
    if (request.path == maintenance_path) {
        // Tested ahead of the GET check below, which would otherwise refuse the POST this path
        // needs.
        if (request.method != "POST") {
            return refuse_method("POST");
        }
        return apply_maintenance_request(*sources.shared, request.query, sources.clock->utc());
    }
    // Comes before the remaining paths are compared, so a POST to an unknown path gets 405, not
    // 404.
    if (request.method != "GET") {
        return refuse_method("GET");
    }
    if (request.path == "/dcus") {
        // Without a notifier the flapping list is empty and no DCU is marked.
        const NotificationTotals notifications =
            sources.notifications ? sources.notifications() : NotificationTotals{};
        // UTC decides whether a maintenance has passed; the monotonic clock measures the silence,
        // so setting the system time does not distort it.
        return {200,
                dcus_json(current_snapshot(*sources.shared, sources.clock->utc()),
                          sources.clock->monotonic(), notifications.flapping),
                json_content_type};
    }
    if (request.path == metrics_path) {
        // One snapshot serves both members. Braced initialisers run in order, so `count_states`
        // reads the vector before `each_dcu` moves it away; the two must keep that order.
        std::vector<dcu::DcuSnapshot> dcus = dcu::take_snapshot(*sources.shared);
        MetricsInput input{
            .dcus = count_states(dcus),
            .each_dcu = std::move(dcus),
            .traffic = net::read_traffic_totals(),
            .tls_expiry = sources.tls_expiry ? sources.tls_expiry->read() : net::TlsExpiry{},
            .mails = sources.mails ? sources.mails() : MailTotals{},
            .notifications = sources.notifications ? sources.notifications() : NotificationTotals{},
            .log_lines = core::syslog_line_counts(),
            .started = sources.started,
            .reloads =
                sources.reloads ? sources.reloads->read() : ReloadLedger(sources.started).read(),
            .version = version(),
            .serving = sources.serving ? sources.serving() : true,
            .audit = sources.audit ? sources.audit() : std::nullopt,
            .console_refusals = console_refusal_counts(),
        };
        return {200, render_metrics(input), metrics_content_type};
    }
    if (request.path == "/admission") {
        const std::optional<net::AdmissionTable> table = net::admission_in_force();
        if (!table) {
            return {404, {}, std::nullopt};  // the server has not bound its listener yet
        }
        return {200, admission_json(*table, net::read_traffic_totals().connections_refused),
                json_content_type};
    }
    if (request.path == "/tls-failures") {
        return {200, tls_failures_json(net::recent_handshake_failures()), json_content_type};
    }
    return {404, {}, std::nullopt};
}

}  // namespace

// The handler owns its sources, so the shared handles live as long as it does. `clock` is a plain
// pointer, and its object must outlive the handler.
net::Application make_status_application(StatusSources sources) {
    return [sources = std::move(sources)](const net::HttpRequest& request) {
        return serve(sources, request);
    };
}

}  // namespace ostiar::app
