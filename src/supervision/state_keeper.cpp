/*
 * Carries what the service knows of its DCUs across a restart. At the start, read_state_file
 * decodes the file, fills the registry and returns the rules' memory for the caller to pass on.
 * After that the keeper's thread gathers a fresh state at each check, compares it with the last
 * one written and replaces the file when worth_writing agrees. The destructor ends the thread
 * before its final write, so whatever the gather function reads must live until then.
 */
#include "supervision/state_keeper.hpp"

#include <algorithm>
#include <cassert>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/startup_error.hpp"
#include "supervision/notifier.hpp"
#include "supervision/state_file.hpp"

namespace ostiar::supervision {

namespace {

// The state without what changes with every heartbeat of a DCU that is up.
SavedState without_heartbeats(SavedState state) {
    // Works on a copy, as the state is passed by value. A DCU that is down keeps its heartbeat,
    // since restore_state measures its silence from it.
    for (SavedDcu& dcu : state.dcus) {
        if (dcu.state == dcu::OnlineStatus::Up) {
            dcu.last_heartbeat.reset();
        }
    }
    return state;
}

}  // namespace

SavedState saved_state(std::string host, const std::vector<dcu::DcuSnapshot>& dcus,
                       const std::vector<RememberedDcu>& rules) {
    // Keys and pointers refer into `rules`, which must not change while the map is used. If an id
    // occurs twice, emplace keeps the first.
    std::unordered_map<std::string_view, const RememberedDcu*> memory;
    for (const RememberedDcu& dcu : rules) {
        memory.emplace(dcu.id, &dcu);
    }
    SavedState state{.host = std::move(host), .dcus = {}};
    state.dcus.reserve(dcus.size());
    for (const dcu::DcuSnapshot& entry : dcus) {
        SavedDcu dcu;
        dcu.id = entry.id;
        dcu.state = entry.status;
        if (entry.heard) {
            dcu.last_heartbeat = entry.last_seen;
        }
        dcu.maintenance_until = entry.maintenance_until;
        // A DCU the rules do not remember keeps the defaults: told, not flapping and without a
        // last change.
        if (const auto found = memory.find(entry.id); found != memory.end()) {
            const RememberedDcu& remembered = *found->second;
            dcu.told = remembered.told;
            dcu.last_change = remembered.last_kind;
            dcu.last_change_at = remembered.last_at;
            dcu.flapping = remembered.flapping;
            dcu.recent_changes = remembered.recent_changes;
        }
        // Kept in the order of `dcus`: states are compared element by element, so another order
        // would count as a change.
        state.dcus.push_back(std::move(dcu));
    }
    return state;
}

Restored restore_state(dcu::DcuRegistry& registry, const SavedState& state, core::UtcTime now_utc,
                       core::MonotonicTime now) {
    Restored restored;
    for (const SavedDcu& saved : state.dcus) {
        const auto entry = registry.find(saved.id);
        if (entry == registry.end()) {
            ++restored.dropped;
            continue;
        }
        ++restored.restored;
        dcu::DcuInfo& info = entry->second;
        info.heard = saved.last_heartbeat.has_value();
        if (saved.last_heartbeat) {
            info.last_seen = *saved.last_heartbeat;
        }
        info.dcu_status = saved.told ? saved.state : dcu::OnlineStatus::NotSeen;
        // A monotonic time means nothing after a restart, so the silence is measured in UTC and
        // taken off the present monotonic time: last heard at 10:00 and started at 10:40, the DCU
        // counts as silent for 40 minutes. One that was never heard has nothing to measure from.
        if (info.dcu_status == dcu::OnlineStatus::Down && info.heard) {
            // A clock stepped back since makes the heartbeat "now", never a time to come.
            info.last_seen_monotonic =
                now - std::max(now_utc - info.last_seen, core::UtcTime::duration::zero());
        }
        // A maintenance that ends exactly now is already over.
        if (saved.maintenance_until && now_utc < *saved.maintenance_until) {
            info.maintenance_until = saved.maintenance_until;
        }
        // The rules get the status just put into the registry, not the saved one, so the two agree
        // on a DCU that came back as NotSeen.
        restored.rules.push_back(RememberedDcu{
            .id = saved.id,
            .state = info.dcu_status,
            .recent_changes = saved.recent_changes,
            .flapping = saved.flapping,
            .last_kind = saved.last_change,
            .last_at = saved.last_change_at,
            .told = saved.told,
        });
    }
    return restored;
}

bool worth_writing(const std::optional<SavedState>& written, const SavedState& now,
                   std::chrono::nanoseconds since_written) {
    // Nothing written yet by this keeper, so the file's contents are not known to match.
    if (!written) {
        return true;
    }
    if (*written == now) {
        return false;
    }
    // If heartbeats of DCUs that are up are all that differ, the write waits until ten minutes
    // have passed since the last one. A DCU going down, or a new maintenance, differs even without
    // them and is written at the next check.
    return since_written >= heartbeat_only_period ||
           without_heartbeats(*written) != without_heartbeats(now);
}

StateRead read_state_file(const std::filesystem::path& path, dcu::SharedRegistry& shared,
                          std::string_view host, const core::Clock& clock) {
    const auto text = read_state_text(path);
    // Told without a warning, unlike the two cases below, where a file was there and could not be
    // used.
    if (std::holds_alternative<StateFileMissing>(text)) {
        return {
            {},
            fmt::format("State file {} not found: starting without a saved state", path.string()),
            false};
    }
    if (const auto* unreadable = std::get_if<StateFileUnreadable>(&text)) {
        return {{},
                fmt::format("State file {} cannot be read ({}): starting without a saved state",
                            path.string(), unreadable->cause),
                true};
    }
    const auto decoded = decode_state(std::get<std::string>(text), host);
    if (const auto* problem = std::get_if<StateProblem>(&decoded)) {
        return {{},
                fmt::format("State file {} ignored ({}): starting without a saved state",
                            path.string(), problem->message),
                true};
    }
    Restored restored;
    {
        // Taken once the file is read and decoded, so the registry is not locked during disk
        // access.
        std::lock_guard lock(shared.mutex);
        restored = restore_state(shared.registry, std::get<SavedState>(decoded), clock.utc(),
                                 clock.monotonic());
    }
    return {
        std::move(restored.rules),
        fmt::format("State file {} read: {} DCU{} restored, {} no longer configured", path.string(),
                    restored.restored, restored.restored == 1 ? "" : "s", restored.dropped),
        false};
}

void log_state_read(const StateRead& read) {
    if (read.warning) {
        spdlog::warn("{}", read.line);
    } else {
        spdlog::info("{}", read.line);
    }
}

void start_state_keeper(std::optional<StateKeeper>& keeper, const std::filesystem::path& path,
                        dcu::SharedRegistryHandle shared, std::shared_ptr<Notifier> notifier,
                        std::string host) {
    assert(shared && notifier);
    // Built in place, since a keeper can be neither copied nor moved. The lambda shares ownership
    // of the registry and the notifier, which keeps both alive for the final write in the
    // destructor.
    keeper.emplace(
        path, [shared = std::move(shared), notifier = std::move(notifier), host = std::move(host)] {
            // One lock after the other, never both: the registry's, then the notifier's.
            std::vector<dcu::DcuSnapshot> dcus = dcu::take_snapshot(*shared);
            return saved_state(host, dcus, notifier->remembered());
        });
    keeper->start();
}

StateKeeper::StateKeeper(std::filesystem::path path, std::function<SavedState()> gather,
                         const core::Clock& clock)
    : path_(std::move(path)), gather_(std::move(gather)), clock_(clock) {}

StateKeeper::~StateKeeper() {
    {
        // Set under the mutex, so that the thread cannot test stop_ and then go to sleep past the
        // notification.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    stopping_.notify_all();
    // Not joinable when start was not called or threw; the final write is still made.
    if (thread_.joinable()) {
        thread_.join();
    }
    write(true);
}

void StateKeeper::start() {
    try {
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            // Returns false when the period passes without a stop, which is the cue for a look,
            // and true once stop_ is set. A spurious wake-up tests stop_ again and goes on
            // waiting.
            while (!stopping_.wait_for(lock, state_check_period, [this] { return stop_; })) {
                // write locks the same mutex, which is not recursive, so holding it here would
                // deadlock.
                lock.unlock();
                write();
                lock.lock();
            }
        });
    } catch (const std::system_error& error) {
        throw core::FatalError(fmt::format("failed to spawn thread: {}", error.what()));
    }
}

bool StateKeeper::write(bool final) {
    // Held while gathering and while writing the file, so gather_ must not call back into the
    // keeper.
    std::lock_guard lock(mutex_);
    SavedState state = gather_();
    const core::MonotonicTime now = clock_.monotonic();
    // After a failed write the comparison is skipped, so each check tries again even if nothing
    // has changed since.
    if (!final && !failing_ && !worth_writing(written_, state, now - written_at_)) {
        return true;
    }
    if (const std::optional<std::string> error = replace_state_text(path_, encode_state(state))) {
        // Said once, not every few seconds while the disk stays full.
        if (!failing_) {
            spdlog::error("State file {} not written: {}", path_.string(), *error);
        }
        failing_ = true;
        return false;
    }
    if (failing_) {
        spdlog::info("State file {} written again", path_.string());
    }
    failing_ = false;
    // Updated on success alone, so later comparisons are against what the file really holds.
    written_ = std::move(state);
    written_at_ = now;
    return true;
}

}  // namespace ostiar::supervision
