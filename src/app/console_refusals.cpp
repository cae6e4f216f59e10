/*
 * Keeps one counter per ConsoleRefusal for the whole process, and a flag that decides whether they
 * are shown. Refusals counted before the flag is set are kept and appear afterwards.
 */
#include "app/console_refusals.hpp"

#include <atomic>

namespace ostiar::app {

namespace {

// Indexed by the enumerator's value, so a new kind needs console_refusal_kinds raised with it, or
// its index runs past the end.
std::array<std::atomic<std::uint64_t>, console_refusal_kinds> refusals{};
std::atomic<bool> listening{false};

}  // namespace

std::string_view to_string(ConsoleRefusal refusal) {
    switch (refusal) {
        case ConsoleRefusal::handshake:
            return "handshake";
        case ConsoleRefusal::dcu_certificate:
            return "dcu_certificate";
        case ConsoleRefusal::not_an_operator:
            break;
    }
    return "not_an_operator";
}

void note_console_listening() {
    listening.store(true, std::memory_order_relaxed);
}

void count_console_refusal(ConsoleRefusal refusal) {
    refusals[static_cast<std::size_t>(refusal)].fetch_add(1, std::memory_order_relaxed);
}

std::optional<ConsoleRefusalCounts> console_refusal_counts() {
    if (!listening.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    ConsoleRefusalCounts counts{};
    // Each counter is loaded on its own, so counts may come from slightly different moments.
    for (std::size_t i = 0; i < counts.size(); ++i) {
        counts[i] = refusals[i].load(std::memory_order_relaxed);
    }
    return counts;
}

}  // namespace ostiar::app
