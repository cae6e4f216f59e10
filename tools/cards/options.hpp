// The command line of ostiar-cards: a command, its arguments and its options.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ostiar::cards {

enum class Command { check, explain, doors, cards, add, block, unblock, remove, import };

struct Options {
    Command command = Command::check;
    std::vector<std::string> arguments;  // CARD, DCU or FILE, as the command takes them
    // The service's working directory; when not given, the current directory if it holds
    // ostiar_conf.toml, else the package's directory.
    std::optional<std::filesystem::path> directory;
    bool strict = false;            // check: a door that is not a configured DCU is an error
    std::optional<std::string> at;  // explain, cards: 'YYYY-MM-DD HH:MM' instead of now
    bool reload = false;            // the writing commands: ask the service to reload
    // add: the new card's fields.
    std::string holder;
    std::string groups;
    std::string valid_from;
    std::string valid_until;
    bool blocked = false;
};

struct UsageError {
    std::string message;
    std::string usage;  // the usage of the command, or of the tool
};

// --help of the tool or of one command: the text to print.
struct HelpRequested {
    std::string text;
};

std::variant<Options, UsageError, HelpRequested> parse_options(int argc, char** argv);

}  // namespace ostiar::cards
