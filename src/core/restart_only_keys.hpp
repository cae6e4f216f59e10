// The keys that a running service cannot change (those the key table marks `restart`), compared
// between the configuration it runs with and a fresh one, through the key table.
#pragma once

#include <string>
#include <vector>

#include "core/config.hpp"

namespace ostiar::core {

struct KeptKey {
    std::string path;  // dotted: "status.metrics_listen"
    std::string running;
    std::string fresh;  // as the key table's text names a value; "none" when absent
};

// Each restart-only key whose value `fresh` changes, in the key table's order; then `fresh` takes
// the running value of each. An optional table that holds such a key and that only one of the two
// has is kept whole, as the running service has it or lacks it.
std::vector<KeptKey> keep_restart_only_keys(const SystemConfig& running, SystemConfig& fresh);

}  // namespace ostiar::core
