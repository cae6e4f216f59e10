/*
 * Tracks whether this host holds the watched address and reports each change once. start_watch()
 * must run first, since poll_watch() compares every new answer with the one stored before.
 */
#include "supervision/serving_watch.hpp"

#include <cassert>
#include <thread>

#include <spdlog/spdlog.h>

namespace ostiar::supervision {

void start_watch(ServingWatch& watch) {
    assert(watch.check);
    watch.serving = watch.check().value_or(true);
    if (!watch.serving) {
        spdlog::info(
            "Standing by: {} is not an address of this host; DCU changes are logged, "
            "not mailed",
            watch.address);
    }
}

void poll_watch(ServingWatch& watch) {
    assert(watch.check && watch.changed);
    const std::optional<bool> serving = watch.check();
    // An unknown answer is dropped before it can touch the stored state, so one failed look causes
    // neither a takeover nor a stand-by.
    if (!serving || *serving == watch.serving) {
        return;
    }
    watch.serving = *serving;
    if (watch.serving) {
        spdlog::warn("Taking over: {} is an address of this host now", watch.address);
    } else {
        spdlog::warn(
            "Standing by: {} is no longer an address of this host; DCU changes are "
            "logged, not mailed",
            watch.address);
    }
    // Runs after the new state is stored and on this thread, so a slow callback delays the next
    // look.
    watch.changed(watch.serving);
}

void run_serving_watch(ServingWatch watch) {
    for (;;) {
        std::this_thread::sleep_for(serving_watch_period);
        poll_watch(watch);
    }
}

}  // namespace ostiar::supervision
