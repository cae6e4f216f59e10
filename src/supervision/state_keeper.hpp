// Keeps the state file: reads it once at start into the registry and the notification rules, and
// writes it on a thread of its own every few seconds while something changed, and once more at
// the stop, after the notifier has sent what it could.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "dcu/registry.hpp"
#include "dcu/registry_snapshot.hpp"
#include "dcu/shared_registry.hpp"
#include "supervision/remembered_dcu.hpp"
#include "supervision/saved_state.hpp"

namespace ostiar::supervision {

// How often the keeper looks for a change to write.
inline constexpr std::chrono::seconds state_check_period{5};
// A newer heartbeat of a DCU that is up changes nothing a restart needs: such changes alone are
// written this seldom, so that a large site does not rewrite the file every few seconds.
inline constexpr std::chrono::minutes heartbeat_only_period{10};

// The registry's entries (in configuration order) and the rules' memory as one state.
SavedState saved_state(std::string host, const std::vector<dcu::DcuSnapshot>& dcus,
                       const std::vector<RememberedDcu>& rules);

struct Restored {
    std::vector<RememberedDcu> rules;  // for NotificationPolicy::recall
    std::size_t restored = 0;
    std::size_t dropped = 0;  // saved, but no longer configured
};

// Puts a saved state into the registry. A DCU whose last change was not mailed comes back
// NotSeen (with its last heartbeat), so that the watchdog or its next heartbeat tells it again;
// the others come back as they were. A DCU down keeps the time of its silence; one up or not
// seen is measured from now, as at any start, since it could not reach the service while it
// was stopped. A maintenance already over is dropped.
Restored restore_state(dcu::DcuRegistry& registry, const SavedState& state, core::UtcTime now_utc,
                       core::MonotonicTime now);

// Whether `now` should replace the `written` state: at once for a change a restart needs, after
// heartbeat_only_period for newer heartbeats of DCUs up alone.
bool worth_writing(const std::optional<SavedState>& written, const SavedState& now,
                   std::chrono::nanoseconds since_written);

struct StateRead {
    std::vector<RememberedDcu> rules;  // for NotificationPolicy::recall; empty: nothing read
    std::string line;                  // what was read, or why nothing was
    bool warning = false;              // the file is there but was not taken
};

// Reads `path` into `shared`'s registry. A missing, unreadable, corrupt or foreign file is never
// fatal: the service starts as without one, and the line says why.
StateRead read_state_file(const std::filesystem::path& path, dcu::SharedRegistry& shared,
                          std::string_view host, const core::Clock& clock = core::system_clock());
void log_state_read(const StateRead& read);

class Notifier;

class StateKeeper {
  public:
    StateKeeper(std::filesystem::path path, std::function<SavedState()> gather,
                const core::Clock& clock = core::system_clock());
    // Ends the thread and writes the state as it is now.
    ~StateKeeper();
    StateKeeper(const StateKeeper&) = delete;
    StateKeeper& operator=(const StateKeeper&) = delete;

    // Throws FatalError when the thread cannot be started.
    void start();
    // One look: writes when worth_writing says so, or always with `final`. True when the file
    // holds the state as gathered.
    bool write(bool final = false);

  private:
    const std::filesystem::path path_;
    const std::function<SavedState()> gather_;
    const core::Clock& clock_;
    std::mutex mutex_;
    std::condition_variable stopping_;
    bool stop_ = false;                  // guarded by mutex_
    std::optional<SavedState> written_;  // guarded by mutex_
    core::MonotonicTime written_at_{};   // guarded by mutex_
    bool failing_ = false;               // guarded by mutex_: the last write failed
    std::thread thread_;
};

// The keeper of `path` over the registry and the notifier's rules, its thread started.
void start_state_keeper(std::optional<StateKeeper>& keeper, const std::filesystem::path& path,
                        dcu::SharedRegistryHandle shared, std::shared_ptr<Notifier> notifier,
                        std::string host);

}  // namespace ostiar::supervision
