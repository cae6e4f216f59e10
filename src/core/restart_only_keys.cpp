#include "core/restart_only_keys.hpp"

#include <cassert>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "core/config_keys.hpp"

namespace ostiar::core {

namespace {

// A field of the fresh configuration to set from the running one.
struct Keep {
    const ConfigKey* key;
    const void* running;
    void* fresh;
};

struct Comparison {
    std::vector<KeptKey> changed;
    std::vector<Keep> keeps;
};

// `running` and `fresh` are the records of one table; either is null where that configuration
// lacks the table, and every key below it counts as absent.
void compare(std::span<const ConfigKey> keys, const std::string& path, const void* running,
             void* fresh, Comparison& out) {
    for (const ConfigKey& key : keys) {
        if (key.change != KeyChange::restart) {
            continue;  // a table's mark covers every key below it
        }
        const std::string key_path =
            path.empty() ? std::string(key.name) : fmt::format("{}.{}", path, key.name);
        if (key.kind == KeyKind::value) {
            assert(key.field.text != nullptr);
            KeptKey kept{key_path, running ? key.field.text(running) : "none",
                         fresh ? key.field.text(fresh) : "none"};
            if (kept.running != kept.fresh) {
                if (running != nullptr && fresh != nullptr) {
                    out.keeps.push_back({&key, running, fresh});
                }
                out.changed.push_back(std::move(kept));
            }
            continue;
        }
        // The key table has no restart-only key under an array of tables.
        assert(key.kind == KeyKind::table && key.field.table != nullptr);
        const void* running_table = running ? key.field.table(running) : nullptr;
        void* fresh_table = fresh ? key.field.table_to_change(fresh) : nullptr;
        const std::size_t changed_before = out.changed.size();
        compare(key.children, key_path, running_table, fresh_table, out);
        const bool one_has_it = (running_table == nullptr) != (fresh_table == nullptr);
        if (running != nullptr && fresh != nullptr && one_has_it &&
            out.changed.size() > changed_before) {
            out.keeps.push_back({&key, running, fresh});
        }
    }
}

}  // namespace

std::vector<KeptKey> keep_restart_only_keys(const SystemConfig& running, SystemConfig& fresh) {
    // Every difference is found before any is undone: keeping a table changes what its keys
    // read.
    Comparison comparison;
    compare(config_keys(), "", &running, &fresh, comparison);
    for (const Keep& keep : comparison.keeps) {
        keep.key->field.copy(keep.running, keep.fresh);
    }
    return comparison.changed;
}

}  // namespace ostiar::core
