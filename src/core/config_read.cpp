/*
 * Checks TOML nodes against the type a key needs and returns the plain value, or throws a
 * ConfigError saying what was found, what was expected and where. Control enters at
 * read_config_table, which matches the names in a table with the entries it is given and hands a
 * matching node, its dotted path and the untyped record to the entry's `read`. The path travels
 * with the node for two reasons: the diagnostics name the key by it, and describe_found decides by
 * it whether a value may be quoted.
 */
#include "core/config_read.hpp"

#include <cassert>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "core/config.hpp"

namespace ostiar::core {

namespace {

std::string describe_place(const std::optional<std::string>& path,
                           const toml::source_region& region) {
    std::string where;
    if (path) {
        where = path->empty() ? "the top-level table, " : fmt::format("`{}`, ", *path);
    }
    return fmt::format("{}line {}, column {}", where, region.begin.line, region.begin.column);
}

// An empty parent adds no dot, so "smtp" and then "password" build "smtp.password", exactly the
// spelling that is_secret compares with.
std::string child_path(const std::string& parent, std::string_view key) {
    return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

// Never repeats a value that sits under a secret key.
bool is_secret(const std::string& path) {
    // A further secret key must be listed here by its full dotted path, or a value of the wrong
    // type under it is quoted in the diagnostic.
    return path == "smtp.password";
}

std::string describe_found(const toml::node& node, const std::string& path) {
    const bool reveal = !is_secret(path);
    switch (node.type()) {
        case toml::node_type::string:
            return reveal ? fmt::format("string \"{}\"", node.as_string()->get()) : "a string";
        case toml::node_type::integer:
            return reveal ? fmt::format("integer `{}`", node.as_integer()->get()) : "an integer";
        case toml::node_type::floating_point: {
            if (!reveal) {
                return "a floating point number";
            }
            // toml++ writes the node as TOML, so 443.0 keeps its fraction in the message and does
            // not look like the integer 443.
            std::ostringstream text;
            text << *node.as_floating_point();
            return fmt::format("floating point `{}`", text.str());
        }
        case toml::node_type::boolean:
            return reveal ? fmt::format("boolean `{}`", node.as_boolean()->get()) : "a boolean";
        case toml::node_type::date:
            // From here on the kind alone is named, so `reveal` plays no part.
            return "a date";
        case toml::node_type::time:
            return "a time";
        case toml::node_type::date_time:
            return "a date-time";
        case toml::node_type::table:
            return "a table";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::none:
            break;
    }
    return "nothing";
}

}  // namespace

// Must leave by throwing: the readers below dereference their node pointer right after the null
// check that ends here.
void fail_config(std::string_view message, const std::optional<std::string>& path,
                 const toml::source_region& region) {
    throw ConfigError(fmt::format("could not load {}: {} (at {})", config_file_name, message,
                                  describe_place(path, region)));
}

void fail_config_type(const toml::node& node, const std::string& path, std::string_view expected) {
    fail_config(fmt::format("invalid type: {}, expected {}", describe_found(node, path), expected),
                path, node.source());
}

std::string read_config_string(const toml::node& node, const std::string& path,
                               std::string_view expected) {
    const auto* value = node.as_string();
    if (value == nullptr) {
        fail_config_type(node, path, expected);
    }
    return value->get();
}

bool read_config_bool(const toml::node& node, const std::string& path, std::string_view expected) {
    const auto* value = node.as_boolean();
    if (value == nullptr) {
        fail_config_type(node, path, expected);
    }
    return value->get();
}

std::int64_t read_config_integer(const toml::node& node, const std::string& path, std::int64_t max,
                                 std::string_view expected) {
    const auto* value = node.as_integer();
    if (value == nullptr) {
        fail_config_type(node, path, expected);
    }
    const std::int64_t number = value->get();
    // Both bounds are included: with max 65535, the numbers 0 and 65535 pass while -1 and 65536
    // fail. A caller that passes the largest value of its field's type can therefore narrow the
    // result without loss.
    if (number < 0 || number > max) {
        fail_config(fmt::format("invalid value: integer `{}`, expected {}", number, expected), path,
                    node.source());
    }
    return number;
}

// The reference points into the parsed document and must not outlive it. The elements are not
// checked here.
const toml::array& read_config_array(const toml::node& node, const std::string& path,
                                     std::string_view expected) {
    const auto* array = node.as_array();
    if (array == nullptr) {
        fail_config_type(node, path, expected);
    }
    return *array;
}

std::string config_element_path(const std::string& path, std::size_t index) {
    return fmt::format("{}[{}]", path, index);
}

// `keys` and `record` must belong together: the readers get the record as void*, so the compiler
// cannot notice a mismatch.
void read_config_table(const toml::node& node, const std::string& path,
                       std::span<const ConfigKey> keys, std::string_view expected, void* record) {
    assert(record != nullptr);
    const auto* table = node.as_table();
    if (table == nullptr) {
        fail_config_type(node, path, expected);
    }
    // Runs parallel to `keys` by index, so that the second loop can tell which entries had a
    // value.
    std::vector<bool> seen(keys.size(), false);
    for (auto&& [name, value] : *table) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i].name != name.str()) {
                continue;
            }
            const std::string key_path = child_path(path, name.str());
            if (seen[i]) {
                fail_config(fmt::format("duplicate field `{}`", name.str()), key_path,
                            value.source());
            }
            seen[i] = true;
            // A bad value throws from here, before the search for missing keys starts, so it is
            // the error reported when a table has both problems.
            keys[i].read(keys[i], value, key_path, record);
            break;
        }
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].required && !seen[i]) {
            fail_config(fmt::format("missing field `{}`", keys[i].name), path, table->source());
        }
    }
}

}  // namespace ostiar::core
