// The report of a load run: a table for people and the same figures as JSON for scripts.
#pragma once

#include <string>

#include <boost/json/object.hpp>

#include "options.hpp"
#include "stats.hpp"

namespace ostiar::dcusim {

struct CpuTime {
    double user_seconds = 0;
    double system_seconds = 0;
};

// This process's CPU time so far, all threads (getrusage).
CpuTime process_cpu_time();

struct RunSummary {
    const Options* options = nullptr;
    unsigned threads = 1;
    double elapsed_seconds = 0;
    CpuTime cpu;  // spent during the run only
};

boost::json::object report_json(const RunSummary& run, const Stats& stats);
std::string report_table(const RunSummary& run, const Stats& stats);

// Compact JSON with plain decimal numbers.
std::string json_text(const boost::json::object& report);

}  // namespace ostiar::dcusim
