// The keys of ostiar_conf.toml that ostiar reads, and the ones it skips without a word.
#pragma once

#include "report.hpp"

namespace ostiar::check {

// Lists every key of ostiar_conf.toml (in the working directory) that ostiar does not know, at any
// level, with its line and the known key it was probably meant to be. ostiar skips such keys, so a
// misspelt optional key (`granted`, `[global.cards]`) silently changes what the service does.
// Warnings, or errors when strict. Says nothing when the file cannot be parsed: loading it
// reports that.
void check_unknown_keys(bool strict, Report& report);

// Prints every key that ostiar reads, one a line with tabs between: its dotted path (`[]` for each
// table of an array), its type, `required` or `optional: ` and what its absence means, its
// meaning, and `reload` or `restart`: whether a reload applies a change of it or keeps the running
// value.
void print_config_keys();

}  // namespace ostiar::check
