/*
 * Parses the command line of ostiar-cards from one table that holds, for each command, its name,
 * number of arguments, permitted options and help. parse_options finds the command first, then
 * runs getopt_long over the rest with one option list for all commands and uses the table to
 * refuse options that do not belong to the command. It ends in options, a usage error or a request
 * for help and prints nothing itself. getopt keeps its position in global variables, which are set
 * before the loop.
 */
#include "options.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <getopt.h>

#include <fmt/format.h>

namespace ostiar::cards {

namespace {

// The codes getopt_long returns. Long options without a short form start at 1000, beyond any
// character code, so they cannot be mistaken for 'C', 'h', ':' or '?'.
enum OptionId : int {
    directory_option = 'C',
    strict_option = 1000,
    at_option,
    reload_option,
    holder_option,
    groups_option,
    from_option,
    until_option,
    blocked_option,
    help_option,
};

struct CommandEntry {
    std::string_view name;
    Command command;
    // The exact number of arguments, not a minimum. The code that runs the commands indexes its
    // arguments on the strength of this check.
    std::size_t arguments;
    // The options this command takes besides -C and help, which parse_options accepts for every
    // command.
    std::vector<int> options;
    // Has no line break at its end, unlike the description; parse_options and command_help add it.
    std::string_view usage;
    std::string_view description;
};

// Shown for -h before any command, and for errors where no command is known yet. Later errors show
// the usage of the command instead.
const char* const tool_usage =
    "usage: ostiar-cards COMMAND [ARGUMENTS] [OPTIONS]\n"
    "       ostiar-cards COMMAND --help\n"
    "\n"
    "Reads and changes ostiar's access policy: access.toml (schedules, holidays, groups) and\n"
    "cards.csv (the cards) beside ostiar_conf.toml, whose granted list holds the master cards.\n"
    "It decides with the service's own code, so it and the service cannot disagree.\n"
    "\n"
    "Commands:\n"
    "  check     check the files as ostiar reads them at start and reload\n"
    "  explain   the decision for a card at a DCU, and its reason\n"
    "  doors     the doors a card opens, and when\n"
    "  cards     the cards that open a DCU\n"
    "  add       add a card to cards.csv\n"
    "  block     block a card\n"
    "  unblock   make a blocked card active again\n"
    "  remove    remove a card from cards.csv\n"
    "  import    replace cards.csv by a whole export\n"
    "\n"
    "Options of every command:\n"
    "  -C DIR    ostiar's working directory (default: the current directory when it holds\n"
    "            ostiar_conf.toml, else /etc/ostiar)\n"
    "  -h, --help  show the help of the tool or of the command\n"
    "\n"
    "Exit status: 0 when the command did what it was asked, 1 when it refused or failed (the\n"
    "files do not load, a change would break them, the card or DCU is not there), 2 on a usage\n"
    "error.\n";

// The table is built at the first call and lives until the program ends, so entries and the views
// in them stay valid. To add an option to a command, list it here and in long_options, and give it
// a case in parse_options.
const std::vector<CommandEntry>& commands() {
    static const std::vector<CommandEntry> table = {
        {"check",
         Command::check,
         0,
         {strict_option},
         "usage: ostiar-cards check [-C DIR] [--strict]",
         "Checks access.toml and cards.csv the way ostiar reads them: everything that would\n"
         "refuse a start or a reload is an error. Warnings: a schedule that is never open, a\n"
         "group without cards, a card whose validity has ended, a door that is not in\n"
         "dcu_list.\n"
         "\n"
         "  --strict  a door that is not in dcu_list is an error\n"},
        {"explain",
         Command::explain,
         2,
         {at_option},
         "usage: ostiar-cards explain CARD DCU [--at 'YYYY-MM-DD HH:MM'] [-C DIR]",
         "Prints the decision for CARD presented at DCU, and its reason: master card,\n"
         "group NAME, unknown card, blocked, not yet valid, expired, no group for this door,\n"
         "outside schedule NAME or holiday.\n"
         "\n"
         "  --at 'YYYY-MM-DD HH:MM'  decide at this local time instead of now\n"},
        {"doors",
         Command::doors,
         1,
         {},
         "usage: ostiar-cards doors CARD [-C DIR]",
         "Lists the DCUs of dcu_list that CARD opens, one a line: the DCU, the group and its\n"
         "schedule, separated by tabs.\n"},
        {"cards",
         Command::cards,
         1,
         {at_option},
         "usage: ostiar-cards cards DCU [--at 'YYYY-MM-DD HH:MM'] [-C DIR]",
         "Lists the cards that open DCU now (or at --at), one a line: the card, its holder\n"
         "and the reason, separated by tabs; the master cards first.\n"
         "\n"
         "  --at 'YYYY-MM-DD HH:MM'  at this local time instead of now\n"},
        {"add",
         Command::add,
         1,
         {holder_option, groups_option, from_option, until_option, blocked_option, reload_option},
         "usage: ostiar-cards add CARD [--holder NAME] [--groups 'GROUP ...'] [--from DATE]\n"
         "                        [--until DATE] [--blocked] [--reload] [-C DIR]",
         "Adds CARD to cards.csv, after checking the result as ostiar would read it.\n"
         "\n"
         "  --holder NAME          the card's holder\n"
         "  --groups 'GROUP ...'   its groups, separated by spaces\n"
         "  --from DATE            the first day it is valid, YYYY-MM-DD (default: unbounded)\n"
         "  --until DATE           the last day it is valid, YYYY-MM-DD (default: unbounded)\n"
         "  --blocked              add it blocked\n"
         "  --reload               ask the service to reload (systemctl reload ostiar)\n"},
        {"block",
         Command::block,
         1,
         {reload_option},
         "usage: ostiar-cards block CARD [--reload] [-C DIR]",
         "Sets CARD's state to blocked.\n"
         "\n"
         "  --reload  ask the service to reload (systemctl reload ostiar)\n"},
        {"unblock",
         Command::unblock,
         1,
         {reload_option},
         "usage: ostiar-cards unblock CARD [--reload] [-C DIR]",
         "Sets CARD's state to active.\n"
         "\n"
         "  --reload  ask the service to reload (systemctl reload ostiar)\n"},
        {"remove",
         Command::remove,
         1,
         {reload_option},
         "usage: ostiar-cards remove CARD [--reload] [-C DIR]",
         "Removes CARD from cards.csv.\n"
         "\n"
         "  --reload  ask the service to reload (systemctl reload ostiar)\n"},
        {"import",
         Command::import,
         1,
         {reload_option},
         "usage: ostiar-cards import FILE [--reload] [-C DIR]",
         "Replaces cards.csv by FILE (a whole export in the same form), after checking it with\n"
         "access.toml, and prints the cards added, removed and changed.\n"
         "\n"
         "  --reload  ask the service to reload (systemctl reload ostiar)\n"},
    };
    return table;
}

// Nine options and the entry of zeros that getopt_long needs to find the end. With a null flag
// pointer, the last member is what getopt_long returns.
const std::array<option, 10> long_options = {{
    {"strict", no_argument, nullptr, strict_option},
    {"at", required_argument, nullptr, at_option},
    {"reload", no_argument, nullptr, reload_option},
    {"holder", required_argument, nullptr, holder_option},
    {"groups", required_argument, nullptr, groups_option},
    {"from", required_argument, nullptr, from_option},
    {"until", required_argument, nullptr, until_option},
    {"blocked", no_argument, nullptr, blocked_option},
    {"help", no_argument, nullptr, help_option},
    {nullptr, 0, nullptr, 0},
}};

// The lines for -C and help are added here since every command has them, so descriptions need not
// repeat them.
std::string command_help(const CommandEntry& entry) {
    return fmt::format(
        "{}\n\n{}\n  -C DIR    ostiar's working directory\n  -h, --help  show this "
        "text\n",
        entry.usage, entry.description);
}

}  // namespace

std::variant<Options, UsageError, HelpRequested> parse_options(int argc, char** argv) {
    if (argc < 2) {
        return UsageError{"a command is needed", tool_usage};
    }
    const std::string_view first = argv[1];
    // Help without a command is tested before the lookup, which would otherwise report -h as an
    // unknown command.
    if (first == "-h" || first == "--help") {
        return HelpRequested{tool_usage};
    }
    const auto& table = commands();
    const auto entry = std::find_if(table.begin(), table.end(),
                                    [&](const CommandEntry& e) { return e.name == first; });
    if (entry == table.end()) {
        return UsageError{fmt::format("unknown command '{}'", first), tool_usage};
    }
    const std::string usage = std::string(entry->usage) + "\n";
    Options options;
    options.command = entry->command;
    opterr = 0;  // the messages below name the problem instead
    optind = 1;
    int code = 0;
    // The command stands where getopt expects the program's name.
    char** const args = argv + 1;
    // For "ostiar-cards block 04A1 --reload", args is block, 04A1, --reload and count is 3. getopt
    // skips args[0] as if it were the program's name.
    const int count = argc - 1;
    // The leading colon makes getopt return ':' for a missing value and '?' for an unknown option,
    // so the two get different messages. C takes a value, h does not.
    while ((code = getopt_long(count, args, ":C:h", long_options.data(), nullptr)) != -1) {
        if (code == ':') {
            // getopt has already moved past the option, so the word it stands in is at optind - 1.
            return UsageError{fmt::format("{} needs a value", args[optind - 1]), usage};
        }
        if (code == '?') {
            return UsageError{fmt::format("unknown option {}", args[optind - 1]), usage};
        }
        // Help ends parsing at once, so arguments that are missing or too many do not matter. It
        // must come before the table test below, because help is not in the commands' lists.
        if (code == 'h' || code == help_option) {
            return HelpRequested{command_help(*entry)};
        }
        // getopt_long knows the options of all commands, so "block 04A1 --strict" gets this far
        // and is refused here, as block lists only --reload.
        if (code != directory_option &&
            std::find(entry->options.begin(), entry->options.end(), code) == entry->options.end()) {
            return UsageError{fmt::format("{} takes no option {}", entry->name, args[optind - 1]),
                              usage};
        }
        switch (code) {
            case directory_option:
                // An empty value would still count as a given directory, and main would then not
                // use the default one.
                if (*optarg == '\0') {
                    return UsageError{"-C needs a directory", usage};
                }
                options.directory = optarg;
                break;
            case strict_option:
                options.strict = true;
                break;
            case at_option:
                // Values are stored as they are given; query_time checks this one later. If an
                // option is repeated, the last value counts.
                options.at = optarg;
                break;
            case reload_option:
                options.reload = true;
                break;
            case holder_option:
                options.holder = optarg;
                break;
            case groups_option:
                options.groups = optarg;
                break;
            case from_option:
                options.valid_from = optarg;
                break;
            case until_option:
                options.valid_until = optarg;
                break;
            case blocked_option:
                options.blocked = true;
                break;
            // Reached only when a command's list in the table names an option that has no case
            // here.
            default:
                return UsageError{fmt::format("unknown option {}", args[optind - 1]), usage};
        }
    }
    // GNU getopt moves the words that are not options to the end, so options may stand before or
    // after them. In the block example the order becomes block, --reload, 04A1, optind ends at 2,
    // and 04A1 is the one argument.
    for (int i = optind; i < count; ++i) {
        options.arguments.emplace_back(args[i]);
    }
    // Too few and too many are both refused. "explain 04A1" gives "explain takes 2 arguments, not
    // 1".
    if (options.arguments.size() != entry->arguments) {
        return UsageError{
            fmt::format("{} takes {} argument{}, not {}", entry->name, entry->arguments,
                        entry->arguments == 1 ? "" : "s", options.arguments.size()),
            usage};
    }
    return options;
}

}  // namespace ostiar::cards
