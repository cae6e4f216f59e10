// The service's audit trail and its decision lines, as start-up wires them: the writer when
// [audit] is set, and what the workers, the DCU changes, the reloads and the standby watch hand
// it. Every hand-over only queues (audit/audit_queue.hpp): nothing here waits for the database.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/reload_ledger.hpp"
#include "app/route_observer.hpp"
#include "app/status_metrics.hpp"
#include "audit/audit_row.hpp"
#include "audit/audit_writer.hpp"
#include "core/channel.hpp"
#include "core/config.hpp"
#include "dcu/notification.hpp"

namespace ostiar::app {

// How long a stop waits for a locked or failing database to take the rows still queued.
inline constexpr std::chrono::seconds kAuditStopWait{5};

struct ServiceTrail {
    std::unique_ptr<audit::AuditWriter> writer;  // none without [audit]
    std::atomic<bool> log_decisions{false};      // [log] decisions, as the last reload set it
    std::atomic<bool> serving{true};             // whether this host holds the service address
    std::atomic<bool> started{false};            // the start row was queued: a stop gets one too
    // With [audit]: what start-up read, for the files of a start that fails before its row.
    core::SystemConfig opened_with;
};

// The trail of `config`: with [audit], its writer started (the database is opened by the
// writer's thread; one that cannot be opened is logged, counted and tried again, never
// replaced). Without it, only the decision lines.
std::shared_ptr<ServiceTrail> open_service_trail(const core::SystemConfig& config);

// The start row, with the digest of each file start-up read, once the service is listening.
void record_start(ServiceTrail& trail, const core::SystemConfig& config, bool serving);

// A reload's row; an applied one also brings in its retention and [log] decisions.
void record_reload(ServiceTrail& trail, ReloadResult result, const core::SystemConfig& in_force,
                   const std::string& reason);

// The standby watch saw this host take over or stand by.
void record_serving(ServiceTrail& trail, bool serving);

// Hands the card decisions and events the workers answer to the trail and the decision lines.
std::shared_ptr<const RouteObserver> route_observer(std::shared_ptr<ServiceTrail> trail);

// A DCU's Up or Down as the registry tells the notifier; no row for a message without a change.
void record_change(ServiceTrail& trail, const dcu::Notification& notification);

// A DCU began or ceased to flap, by the notifier's rule.
void record_flapping(ServiceTrail& trail, const std::string& dcu, bool begins);

// The notifications on their way to the notifier, each DCU change also recorded. With a trail,
// a thread of its own passes them on; without one, `from` itself.
core::Receiver<dcu::Notification> record_changes(std::shared_ptr<ServiceTrail> trail,
                                                 core::Receiver<dcu::Notification> from);

// The stop row, then what is queued written, waiting at most kAuditStopWait for the database.
// Before record_start, with `start_failed`, a refused start row instead.
void stop_service_trail(ServiceTrail& trail, bool start_failed = false);

// Stops the trail when start-up's scope ends, after the server that is made after it; a start
// that ends in an error before record_start leaves a refused start row.
class ServiceTrailStop {
  public:
    explicit ServiceTrailStop(std::shared_ptr<ServiceTrail> trail)
        : trail_(std::move(trail)), exceptions_(std::uncaught_exceptions()) {}
    ServiceTrailStop(const ServiceTrailStop&) = delete;
    ServiceTrailStop& operator=(const ServiceTrailStop&) = delete;
    ~ServiceTrailStop() { stop_service_trail(*trail_, std::uncaught_exceptions() > exceptions_); }

  private:
    std::shared_ptr<ServiceTrail> trail_;
    int exceptions_;
};

// The writer's counts for the metrics; none without [audit].
std::optional<AuditTotals> audit_totals(const ServiceTrail& trail);

// The files start-up and a reload read, with their digests, in the order they are read; those
// absent are left out.
std::vector<audit::FileDigest> service_file_digests(const core::SystemConfig& config);

}  // namespace ostiar::app
