// The loader's conversions of TOML values and its diagnostics, used by the key table
// (core/config_keys.cpp) and the opening steps (core/config_document.cpp). Each failure throws
// ConfigError naming the problem and where it is; none repeats the value of smtp.password.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "core/config_keys.hpp"

namespace ostiar::core {

struct SystemConfig;

// The loader's walk of a parsed document through the key table.
void read_config_document(const toml::table& document, SystemConfig& config);

// path: the dotted key path ("" for the document itself), none for a syntax error.
[[noreturn]] void fail_config(std::string_view message, const std::optional<std::string>& path,
                              const toml::source_region& region);

// "invalid type: <what was found>, expected <expected>".
[[noreturn]] void fail_config_type(const toml::node& node, const std::string& path,
                                   std::string_view expected);

std::string read_config_string(const toml::node& node, const std::string& path,
                               std::string_view expected);

bool read_config_bool(const toml::node& node, const std::string& path, std::string_view expected);

// A TOML integer from 0 to max: a whole float such as 443.0 is a different type, not a number to
// round.
std::int64_t read_config_integer(const toml::node& node, const std::string& path, std::int64_t max,
                                 std::string_view expected);

const toml::array& read_config_array(const toml::node& node, const std::string& path,
                                     std::string_view expected);

// "<path>[<index>]", the path of an array's element.
std::string config_element_path(const std::string& path, std::size_t index);

// Converts the keys of one table in the order the reader walks them, each through its entry of
// `keys` into `record`, skips keys without an entry, then reports the first required key (in the
// order of `keys`) that was not seen.
void read_config_table(const toml::node& node, const std::string& path,
                       std::span<const ConfigKey> keys, std::string_view expected, void* record);

}  // namespace ostiar::core
