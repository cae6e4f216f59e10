// The one description of ostiar_conf.toml: every key the service reads, with its type, whether it
// is required, its default, its meaning and whether a reload applies it. The loader converts each
// value through its entry; a reload keeps the running value of each key that needs a restart;
// ostiar-check names unknown keys and near misses and lists the keys from the same entries, and
// the tests compare them with the shipped configuration, the README and ostiar(8). Adding a key is
// one entry here plus its field in core/config.hpp and its use.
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

// What a running service does with a changed value at a reload.
enum class KeyChange {
    reload,   // applies it
    restart,  // keeps the value it started with (a bound address, a thread's copy) and warns
};

struct ConfigKey;

// Converts `value` (found at the dotted `path`) into its field of `record`, the record of the
// table that holds the key; throws ConfigError with the loader's diagnostic.
using ConfigKeyReader = void (*)(const ConfigKey& key, const toml::node& value,
                                 const std::string& path, void* record);

// The field a key fills, reached through the record of the table that holds it, for a walk that
// compares two configurations key by key (the reload's).
struct ConfigKeyField {
    // A value key's value as the log names it: "8443", "true", "none" for an absent optional one.
    std::string (*text)(const void* record);
    // Sets the field of record `to` from that of record `from`.
    void (*copy)(const void* from, void* to);
    // A table key's record; null when the table is optional and absent.
    const void* (*table)(const void* record);
    void* (*table_to_change)(void* record);
};

struct ConfigKey {
    std::string_view name;
    KeyKind kind;
    // As the loader's diagnostics name what it expected: "a string", "table ServerConfig".
    std::string_view type;
    bool required;
    // For an optional key, what its absence means; empty for a required key.
    std::string_view default_value;
    std::string_view meaning;  // one line
    // A table's is `restart` when a key below it is: adding or removing the table changes that
    // key.
    KeyChange change;
    std::span<const ConfigKey> children;
    ConfigKeyReader read;
    ConfigKeyField field;
};

// The keys of the document itself, in the order the loader reports missing ones.
std::span<const ConfigKey> config_keys();

}  // namespace ostiar::core
