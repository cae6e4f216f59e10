// The opening steps of reading ostiar_conf.toml, shared by the loader and ostiar-check: the text
// must be UTF-8, may start with a byte-order mark, must not nest deeper than the reader's stack
// allows, and must parse as TOML.
#pragma once

#include <string_view>

#include <toml++/toml.h>

namespace ostiar::core {

// Throws ConfigError with the loader's diagnostic; source_name names the file in the message for
// invalid UTF-8.
toml::table parse_config_document(std::string_view text, std::string_view source_name);

}  // namespace ostiar::core
