// The console's refusals, counted for the metrics: the layer that serves the console sits above
// this one, the metrics are rendered here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ostiar::app {

enum class ConsoleRefusal {
    handshake,        // no certificate, an unknown CA, revoked, expired, a broken handshake
    dcu_certificate,  // a DCU's own certificate: a door is no operator
    not_an_operator,  // a certificate of the CA whose name is not in console.operators
};
inline constexpr std::size_t console_refusal_kinds = 3;

// "handshake", "dcu_certificate", "not_an_operator": the metric's label.
std::string_view to_string(ConsoleRefusal refusal);

using ConsoleRefusalCounts = std::array<std::uint64_t, console_refusal_kinds>;

// The console, once it listens, says so: the metrics show its counts only then, so that a service
// without one shows no series of it.
void note_console_listening();
void count_console_refusal(ConsoleRefusal refusal);
// By ConsoleRefusal; none before note_console_listening().
std::optional<ConsoleRefusalCounts> console_refusal_counts();

}  // namespace ostiar::app
