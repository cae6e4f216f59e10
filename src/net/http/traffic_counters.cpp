/*
 * Counts requests, connections and handshakes in one block per thread and adds the blocks up when
 * the totals are asked for. Each count_ function finds its thread's block through own_counters and
 * bumps one counter there without a lock; a request's counter is picked by three indexes, for
 * route, version and status. blocks_mutex is taken only to add a block or to walk the list. The
 * route names must be set before the first count, since they are read without a lock.
 */
#include "net/http/traffic_counters.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <memory>
#include <mutex>

namespace ostiar::net {

namespace {

constexpr std::size_t route_slots = max_counted_routes + 1;  // the last one is "other"
constexpr std::size_t version_slots = 3;
constexpr std::size_t status_slots = counted_statuses.size() + 1;  // the last one is "other"
// Used both ways: version_slot turns a version into its index here, and read_traffic_totals turns
// the index back into the version.
constexpr HttpVersion versions[version_slots] = {HttpVersion::Http10, HttpVersion::Http11,
                                                 HttpVersion::Http2};

using Counter = std::atomic<std::uint64_t>;

// One thread's counters; a cache line of its own so that neighbours do not share one.
struct alignas(64) ThreadCounters {
    // 9 routes x 3 versions x 11 statuses give 297 counters per thread, whatever paths the clients
    // ask for.
    Counter requests[route_slots][version_slots][status_slots]{};
    Counter connections_opened{0};
    Counter connections_closed{0};
    Counter handshakes_completed{0};
    Counter handshakes_failed[handshake_failure_kinds]{};
    Counter connections_closed_on_reload{0};
    Counter connections_refused[admission_rule_count]{};
};

// Only the owning thread writes a counter: a plain load and store, no locked instruction.
void bump(Counter& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

std::uint64_t read(const Counter& counter) {
    return counter.load(std::memory_order_relaxed);
}

std::vector<std::string> counted_routes;  // written before the server runs, then read-only

std::mutex blocks_mutex;
std::vector<std::unique_ptr<ThreadCounters>> blocks;  // guarded by blocks_mutex; never shrinks

// The lambda runs once per thread, at its first count, and is the only step here that locks; later
// calls just return the pointer. The list owns the block, so the pointer survives a reallocation
// of the vector, and the counts survive the thread.
ThreadCounters& own_counters() {
    thread_local ThreadCounters* mine = [] {
        auto block = std::make_unique<ThreadCounters>();
        // Taken before the move below, which leaves `block` null.
        ThreadCounters* raw = block.get();
        std::lock_guard lock(blocks_mutex);
        blocks.push_back(std::move(block));
        return raw;
    }();
    return *mine;
}

std::size_t route_slot(std::string_view path) {
    for (std::size_t i = 0; i < counted_routes.size(); ++i) {
        if (counted_routes[i] == path) {
            return i;
        }
    }
    // The last slot, however few routes are set: with 3 routes an unknown path goes to slot 8, and
    // slots 3 to 7 stay at zero.
    return max_counted_routes;
}

// All three enumerators are in `versions`; a new one needs an entry there, or its index would fall
// past the end of the array.
std::size_t version_slot(HttpVersion version) {
    return static_cast<std::size_t>(std::find(std::begin(versions), std::end(versions), version) -
                                    std::begin(versions));
}

// A status that is not listed gives the end of the list, which is the "other" slot: 404 gives 3,
// 302 gives 10.
std::size_t status_slot(unsigned status) {
    return static_cast<std::size_t>(
        std::find(counted_statuses.begin(), counted_statuses.end(), status) -
        counted_statuses.begin());
}

}  // namespace

void set_counted_routes(std::vector<std::string> paths) {
    assert(paths.size() <= max_counted_routes);  // else the last ones would count as "other"
    // Where the assert is compiled out, this keeps the indexes of named routes below the "other"
    // slot.
    paths.resize(std::min(paths.size(), max_counted_routes));
    counted_routes = std::move(paths);
}

void count_request(const HttpRequest& request, unsigned status) {
    bump(own_counters().requests[route_slot(request.path)][version_slot(request.version)]
                                [status_slot(status)]);
}

void count_connection_opened() {
    bump(own_counters().connections_opened);
}

void count_connection_closed() {
    bump(own_counters().connections_closed);
}

void count_handshake_completed() {
    bump(own_counters().handshakes_completed);
}

// The kind itself is the index, here and in the totals, so its value must stay below
// handshake_failure_kinds.
void count_handshake_failed(HandshakeFailureKind kind) {
    bump(own_counters().handshakes_failed[static_cast<std::size_t>(kind)]);
}

void count_connection_closed_on_reload() {
    bump(own_counters().connections_closed_on_reload);
}

void count_connection_refused(AdmissionRule rule) {
    bump(own_counters().connections_refused[static_cast<std::size_t>(rule)]);
}

TrafficTotals read_traffic_totals() {
    // Summed here first because several threads may have counted the same combination: 5 in one
    // block and 7 in another become a single entry of 12.
    std::uint64_t requests[route_slots][version_slots][status_slots]{};
    std::uint64_t opened = 0;
    std::uint64_t closed = 0;
    TrafficTotals totals;
    {
        // Keeps the list still, not the counters: the threads go on counting meanwhile, so the
        // totals are no snapshot of one instant.
        std::lock_guard lock(blocks_mutex);
        for (const auto& block : blocks) {
            for (std::size_t r = 0; r < route_slots; ++r) {
                for (std::size_t v = 0; v < version_slots; ++v) {
                    for (std::size_t s = 0; s < status_slots; ++s) {
                        requests[r][v][s] += read(block->requests[r][v][s]);
                    }
                }
            }
            opened += read(block->connections_opened);
            closed += read(block->connections_closed);
            totals.handshakes_completed += read(block->handshakes_completed);
            totals.connections_closed_on_reload += read(block->connections_closed_on_reload);
            for (std::size_t r = 0; r < admission_rule_count; ++r) {
                totals.connections_refused[r] += read(block->connections_refused[r]);
            }
            for (std::size_t k = 0; k < handshake_failure_kinds; ++k) {
                totals.handshakes_failed[k] += read(block->handshakes_failed[k]);
            }
        }
    }
    // A connection is counted open on the accept thread and closed on its worker, and the blocks
    // are read one after another: a close may be seen before its open, and the gauge must not
    // wrap around.
    totals.open_connections = opened > closed ? opened - closed : 0;
    for (std::size_t r = 0; r < route_slots; ++r) {
        for (std::size_t v = 0; v < version_slots; ++v) {
            for (std::size_t s = 0; s < status_slots; ++s) {
                // Also passes over the slots between the last set route and "other", which would
                // otherwise be listed as "other" too.
                if (requests[r][v][s] == 0) {
                    continue;
                }
                totals.requests.push_back(RequestCount{
                    .route = r < counted_routes.size() ? counted_routes[r] : "other",
                    .version = versions[v],
                    .status =
                        s < counted_statuses.size() ? std::to_string(counted_statuses[s]) : "other",
                    .count = requests[r][v][s],
                });
            }
        }
    }
    return totals;
}

}  // namespace ostiar::net
