// Load mode: many simulated DCUs sending a mix of heartbeats, card requests and events for a
// bounded time, on one or a few event loop threads, then a report.
#pragma once

#include <string_view>

#include "options.hpp"
#include "requests.hpp"

namespace ostiar::dcusim {

// Runs the load and prints the report. Returns 0 when every request was answered with status
// 200 and the expected body, 1 otherwise. Throws std::runtime_error for a setup that cannot
// start (certificates, address).
int run_load(const Options& options);

// Whether a 200 reply has the form the endpoint answers with.
bool body_as_expected(RequestKind kind, std::string_view body);

}  // namespace ostiar::dcusim
