// The one description of ostiar_conf.toml: every key the service reads, with its type, whether it
// is required, its default and its meaning. The loader converts each value through its entry;
// ostiar-check names unknown keys and near misses from the same entries, and the tests compare
// them with the shipped configuration and the README. Adding a key is one entry here plus its
// field in core/config.hpp and its use.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace ostiar::core {

enum class KeyKind {
    value,            // a string, an integer or an array of values
    table,            // a table of keys: `children`
    array_of_tables,  // an array whose every element is a table of keys: `children`
};

struct ConfigKey;

// Converts `value` (found at the dotted `path`) into its field of `record`, the record of the
// table that holds the key; throws ConfigError with the loader's diagnostic.
using ConfigKeyReader = void (*)(const ConfigKey& key, const toml::node& value,
                                 const std::string& path, void* record);

struct ConfigKey {
    std::string_view name;
    KeyKind kind;
    // As the loader's diagnostics name what it expected: "a string", "table ServerConfig".
    std::string_view type;
    bool required;
    // For an optional key, what its absence means; empty for a required key.
    std::string_view default_value;
    std::string_view meaning;  // one line
    std::span<const ConfigKey> children;
    ConfigKeyReader read;
};

// The keys of the document itself, in the order the loader reports missing ones.
std::span<const ConfigKey> config_keys();

}  // namespace ostiar::core
