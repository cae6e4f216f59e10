/*
 * Turns what the service does into audit rows and decision lines, around one shared ServiceTrail.
 * The trail is opened first and record_start marks it started; workers then report through the
 * callbacks of route_observer, DCU changes arrive through the thread of record_changes, and
 * stop_service_trail queues a last row and drains the queue. Without [audit] the writer is null
 * and no row is made, while the flags and the decision lines still work. The flags are relaxed
 * atomics because each is read for its own value and publishes no other data.
 */
#include "app/audit_trail.hpp"

#include <unistd.h>

#include <array>
#include <cassert>
#include <filesystem>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "access/policy_problem.hpp"
#include "app/decision_line.hpp"
#include "app/version.hpp"
#include "audit/audit_settings.hpp"
#include "audit/file_digest.hpp"
#include "audit/store_opener.hpp"
#include "core/file_text.hpp"
#include "core/signal_free_thread.hpp"
#include "net/tls/session_ticket_keys.hpp"
#include "net/tls/tls_context.hpp"

namespace ostiar::app {

namespace {

// Ties the defaults of core to those of audit: changing one side alone stops the build. The
// string_view makes the first a comparison of text, not of pointers.
static_assert(core::default_audit_database == std::string_view(audit::kDefaultDatabase));
static_assert(core::default_audit_retention_days == audit::kDefaultRetentionDays);

// Names this host's chain: a standby pair keeps one per host.
std::string host_name() {
    std::array<char, 256> name{};
    // POSIX leaves open whether a truncated name is terminated. The zeroed array and the size of
    // one less keep a final NUL in place, so name.data() can be read as a C string.
    if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') {
        return "localhost";
    }
    return name.data();
}

std::string protocol_text(net::HttpVersion version) {
    // Without a default label the compiler can warn when a new version is not handled; the return
    // after the switch serves Http2.
    switch (version) {
        case net::HttpVersion::Http10:
            return "HTTP/1.0";
        case net::HttpVersion::Http11:
            return "HTTP/1.1";
        case net::HttpVersion::Http2:
            break;
    }
    return "HTTP/2";
}

std::string source_text(const dcu::Authorized& who) {
    return who.address ? who.address->to_string() : std::string();
}

// Does nothing without a writer, so callers need no test of their own. Those that test first save
// the work of building the row, which for a start or reload includes reading files.
void push(ServiceTrail& trail, audit::Row row) {
    if (trail.writer) {
        // A full queue is counted and reported by the writer.
        (void)trail.writer->push(std::move(row));
    }
}

void answered_card(ServiceTrail& trail, const AnsweredCard& card) {
    const std::string source = source_text(card.who);
    // Comes before the writer test, because decision lines do not depend on [audit]. The flag is
    // loaded for each card, so a reload takes effect without a restart.
    if (trail.log_decisions.load(std::memory_order_relaxed)) {
        spdlog::info("{}", decision_line({.dcu = card.who.id,
                                          .uid = card.card,
                                          .granted = card.decision.granted,
                                          .reason = card.decision.reason,
                                          .from = source}));
    }
    if (!trail.writer) {
        return;
    }
    audit::CardDecision row;
    row.time = card.at;
    row.dcu = card.who.id;
    row.source = source;
    // The row waits in the queue after this call has returned, so it takes its own copy of the
    // card's text.
    row.card = std::string(card.card);
    row.granted = card.decision.granted;
    row.reason = card.decision.reason;
    // A decision without a holder leaves the field as the row was made, rather than storing an
    // empty name.
    if (!card.decision.holder.empty()) {
        row.holder = card.decision.holder;
    }
    row.protocol = protocol_text(card.version);
    push(trail, std::move(row));
}

void received_event(ServiceTrail& trail, const ReceivedEvent& event) {
    if (!trail.writer) {
        return;
    }
    push(trail, audit::DcuEventRecord{.time = event.at,
                                      .dcu = event.who.id,
                                      .dcu_time = event.event.time,
                                      .event = event.event.event,
                                      .card = event.event.card_uid,
                                      .source = source_text(event.who),
                                      .protocol = protocol_text(event.version)});
}

// Passes every notification on, recording each change first; ends once every sender is gone.
void pass_on(std::shared_ptr<ServiceTrail> trail, core::Receiver<dcu::Notification> from,
             core::Sender<dcu::Notification> to) {
    while (std::optional<dcu::Notification> notification = from.receive()) {
        // Has to come before send, which moves the notification away. It also means that a change
        // is recorded even when the notifier turns out to be gone.
        record_change(*trail, *notification);
        if (!to.send(std::move(*notification))) {
            return;  // the notifier is gone
        }
    }
}

}  // namespace

std::shared_ptr<ServiceTrail> open_service_trail(const core::SystemConfig& config) {
    auto trail = std::make_shared<ServiceTrail>();
    // Set before the early return, so that a service without [audit] still writes its decision
    // lines.
    trail->log_decisions.store(config.log.decisions, std::memory_order_relaxed);
    if (!config.audit) {
        return trail;
    }
    // Kept because stop_service_trail is given no configuration, yet needs one to list the files
    // of a failed start.
    trail->opened_with = config;
    audit::AuditWriterSettings settings;
    settings.writer_id = host_name();
    settings.retention_days = static_cast<int>(config.audit->retention_days);
    trail->writer = std::make_unique<audit::AuditWriter>(
        std::move(settings), audit::store_opener(config.audit->database), core::system_clock());
    trail->writer->start();
    return trail;
}

void record_start(ServiceTrail& trail, const core::SystemConfig& config, bool serving) {
    // Both flags are set even without a writer. From here on stop_service_trail queues a stop row,
    // no longer a refused start.
    trail.serving.store(serving, std::memory_order_relaxed);
    trail.started.store(true, std::memory_order_relaxed);
    if (!trail.writer) {
        return;
    }
    push(trail, audit::Lifecycle{.time = core::system_clock().utc(),
                                 .action = audit::LifecycleAction::start,
                                 .applied = true,
                                 .reason = fmt::format("ostiar {} started", version()),
                                 .files = service_file_digests(config),
                                 .serving = serving});
}

void record_reload(ServiceTrail& trail, ReloadResult result, const core::SystemConfig& in_force,
                   const std::string& reason) {
    const bool applied = result == ReloadResult::applied;
    if (applied) {
        // Only an applied reload changes the settings. A refused one still gets its row, with
        // applied false and the reason, and leaves retention and decision lines as they were.
        trail.log_decisions.store(in_force.log.decisions, std::memory_order_relaxed);
        // The writer is made only in open_service_trail. A reload that adds [audit] therefore
        // starts none, and one that removes it leaves the running writer with its earlier
        // retention.
        if (trail.writer && in_force.audit) {
            trail.writer->set_retention_days(static_cast<int>(in_force.audit->retention_days));
        }
    }
    if (!trail.writer) {
        return;
    }
    push(trail, audit::Lifecycle{.time = core::system_clock().utc(),
                                 .action = audit::LifecycleAction::reload,
                                 .applied = applied,
                                 .reason = reason,
                                 .files = service_file_digests(in_force),
                                 .serving = trail.serving.load(std::memory_order_relaxed)});
}

void record_serving(ServiceTrail& trail, bool serving) {
    // Stored before the row is queued, so that later DCU changes, reloads and the stop row carry
    // the new state. Each call queues a row, even if the state is the same as before.
    trail.serving.store(serving, std::memory_order_relaxed);
    push(trail, audit::Lifecycle{.time = core::system_clock().utc(),
                                 .action = serving ? audit::LifecycleAction::serving
                                                   : audit::LifecycleAction::standing_by,
                                 .applied = true,
                                 .reason = serving ? "the service address is this host's"
                                                   : "the service address is not this host's",
                                 .files = {},
                                 .serving = serving});
}

std::shared_ptr<const RouteObserver> route_observer(std::shared_ptr<ServiceTrail> trail) {
    auto observer = std::make_shared<RouteObserver>();
    // Both callbacks hold the trail by shared_ptr, so it lives as long as any worker's copy of the
    // observer.
    observer->card = [trail](const AnsweredCard& card) { answered_card(*trail, card); };
    observer->event = [trail](const ReceivedEvent& event) { received_event(*trail, event); };
    return observer;
}

void record_change(ServiceTrail& trail, const dcu::Notification& notification) {
    const dcu::DcuChange& change = notification.change;
    if (change.id.empty()) {
        return;
    }
    // Carries the time of the change itself, which may lie before the moment it is taken from the
    // channel; record_flapping has no such time and uses the clock.
    push(trail, audit::DcuStateChange{.time = change.at,
                                      .dcu = change.id,
                                      .change = change.kind == dcu::ChangeKind::Up
                                                    ? audit::DcuChange::up
                                                    : audit::DcuChange::down,
                                      .serving = trail.serving.load(std::memory_order_relaxed)});
}

void record_flapping(ServiceTrail& trail, const std::string& dcu, bool begins) {
    push(trail, audit::DcuStateChange{.time = core::system_clock().utc(),
                                      .dcu = dcu,
                                      .change = begins ? audit::DcuChange::flapping_begins
                                                       : audit::DcuChange::flapping_ends,
                                      .serving = trail.serving.load(std::memory_order_relaxed)});
}

core::Receiver<dcu::Notification> record_changes(std::shared_ptr<ServiceTrail> trail,
                                                 core::Receiver<dcu::Notification> from) {
    if (!trail->writer) {
        return from;
    }
    // The path becomes registry, from, pass_on, to, passed, notifier. When the registry's senders
    // are gone, receive yields nothing, pass_on returns and its sender goes with it, so the end of
    // the stream reaches the notifier too.
    auto [to, passed] = core::make_channel<dcu::Notification>();
    // Never joined: it ends with the registry's senders, or with the process.
    core::start_signal_free_thread(pass_on, std::move(trail), std::move(from), std::move(to))
        .detach();
    return std::move(passed);
}

// Leaves one of three endings: a stop row after record_start, a refused start row when start-up
// failed before it, or no row when start-up ended early without an error. The writer is stopped in
// each case, so rows already queued still get their chance to be stored.
void stop_service_trail(ServiceTrail& trail, bool start_failed) {
    if (!trail.writer) {
        return;
    }
    if (!trail.started.load(std::memory_order_relaxed)) {
        if (start_failed) {
            // The error itself goes to standard error and the journal; the row says which files
            // the refused start read.
            push(trail, audit::Lifecycle{.time = core::system_clock().utc(),
                                         .action = audit::LifecycleAction::start,
                                         .applied = false,
                                         .reason = "start-up failed; see its error output",
                                         .files = service_file_digests(trail.opened_with),
                                         .serving = std::nullopt});
        }
        (void)trail.writer->stop(std::chrono::steady_clock::now() + kAuditStopWait);
        return;
    }
    // Queued before the writer is stopped, so that the wait below covers this row too.
    push(trail, audit::Lifecycle{.time = core::system_clock().utc(),
                                 .action = audit::LifecycleAction::stop,
                                 .applied = true,
                                 .reason = "ostiar stopped",
                                 .files = {},
                                 .serving = trail.serving.load(std::memory_order_relaxed)});
    // The deadline is a point on the steady clock, so setting the wall clock neither shortens nor
    // prolongs the wait.
    if (!trail.writer->stop(std::chrono::steady_clock::now() + kAuditStopWait)) {
        const audit::AuditCounts counts = trail.writer->counts();
        spdlog::error("audit trail: {} rows not stored at the stop", counts.queued);
    }
}

std::optional<AuditTotals> audit_totals(const ServiceTrail& trail) {
    if (!trail.writer) {
        return std::nullopt;
    }
    const audit::AuditCounts counts = trail.writer->counts();
    // The values are matched by position, so their order has to follow the fields of AuditTotals.
    return AuditTotals{counts.written, counts.dropped, counts.queued, counts.store_errors};
}

std::vector<audit::FileDigest> service_file_digests(const core::SystemConfig& config) {
    // The names are relative and resolve against the working directory. The files are read at the
    // time of the call; the configuration only decides whether the ticket key file is among them.
    std::vector<std::string> names{std::string(core::config_file_name), net::ca_file_name,
                                   net::crl_file_name, net::key_file_name, net::cert_file_name};
    if (config.tls.resume_sessions) {
        names.emplace_back(net::ticket_key_file_name);
    }
    names.emplace_back(access::access_file_name);
    names.emplace_back(access::cards_file_name);
    std::vector<audit::FileDigest> digests;
    for (std::string& name : names) {
        std::error_code error;
        // The error_code overload returns false for an absent file instead of throwing, and a
        // directory of that name is passed over as well. A file that vanishes after this test ends
        // in the catch below.
        if (!std::filesystem::is_regular_file(name, error)) {
            continue;
        }
        try {
            const std::string content = core::read_file_text(name);
            digests.push_back(audit::digest_of(std::move(name), content));
        } catch (const core::FileTextError&) {
            continue;  // its reader has said why
        }
    }
    return digests;
}

}  // namespace ostiar::app
