/*
 * Turns the command line into an Options value, a usage error or a request for help. The
 * getopt_long loop stores each option and checks its value on its own; rules about combinations
 * wait until the loop is done, so the order of options doesn't matter to them. The verify command
 * is a plain word and not an option, and is therefore picked up after the loop. Parsing goes
 * through getopt's global variables, so two threads must not do it at once.
 */
#include "options.hpp"

#include <getopt.h>

#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "audit/time_bound.hpp"

namespace ostiar::auditcli {

// Written by hand, apart from the option table and the value checks in parse_options, so a new
// option or format has to be added in both places.
const char* const usage_text =
    "usage: ostiar-audit [-C DIR | --database PATH] [--card UID] [--dcu ID] [--since TIME]\n"
    "                    [--until TIME] [--decision granted|denied] [--format FORMAT]\n"
    "       ostiar-audit [-C DIR | --database PATH] --events [--card UID] [--dcu ID]\n"
    "                    [--since TIME] [--until TIME] [--format FORMAT]\n"
    "       ostiar-audit [-C DIR | --database PATH] --downtime [--dcu ID] [--since TIME]\n"
    "                    [--until TIME] [--format FORMAT]\n"
    "       ostiar-audit [-C DIR | --database PATH] verify\n"
    "\n"
    "Answers from ostiar's audit trail, read-only (it works while the service writes): the card\n"
    "decisions, the DCUs' events, or how long each DCU was down while this host served; verify\n"
    "recomputes the trail's hash chain and names every row changed, inserted or deleted.\n"
    "\n"
    "  -C DIR           ostiar's working directory, whose ostiar_conf.toml names the database\n"
    "                   ([audit] database; default: the current directory when it holds\n"
    "                   ostiar_conf.toml, else /etc/ostiar)\n"
    "  --database PATH  the database file itself, or a postgresql:// URL\n"
    "  --card UID       only this card\n"
    "  --dcu ID         only this DCU\n"
    "  --since TIME     from TIME on; local time: 2027-01-05, 2027-01, '2027-01-05 08:30',\n"
    "                   today, yesterday, or a span before now: 7d, 12h, 30m, 2w\n"
    "  --until TIME     before TIME; a date or month names the last day or month included\n"
    "  --decision granted|denied\n"
    "                   only decisions with this result\n"
    "  --events         the DCUs' events instead of the card decisions\n"
    "  --downtime       per DCU, how long it was Down in the period (default: all of the\n"
    "                   trail until now), counting only times when this host was serving\n"
    "  --format FORMAT  table (default), csv or json\n"
    "  -h, --help       show this text\n"
    "\n"
    "Exit status: 0 on an answer (verify: the chain is intact), 1 when the trail cannot be read\n"
    "(verify: it found a fault), 2 on a usage error.\n";

// The first problem met ends the parsing. Help ends it too: `-h --bogus` asks for help, while
// `--bogus -h` is a usage error.
std::variant<Options, UsageError, HelpRequested> parse_options(int argc, char** argv,
                                                               core::UtcTime now) {
    // The codes start at 1000 to stay clear of the character values that getopt_long also returns,
    // such as 'C', 'h', ':' and '?'.
    enum : int {
        database_option = 1000,
        card_option,
        dcu_option,
        since_option,
        until_option,
        decision_option,
        events_option,
        downtime_option,
        format_option,
    };
    static const option long_options[] = {
        {"database", required_argument, nullptr, database_option},
        {"card", required_argument, nullptr, card_option},
        {"dcu", required_argument, nullptr, dcu_option},
        {"since", required_argument, nullptr, since_option},
        {"until", required_argument, nullptr, until_option},
        {"decision", required_argument, nullptr, decision_option},
        {"events", no_argument, nullptr, events_option},
        {"downtime", no_argument, nullptr, downtime_option},
        {"format", required_argument, nullptr, format_option},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    audit::AuditFilter& filter = options.filter;
    bool filtered = false;  // an option that verify has no use for
    // Reads the global optarg, so it must be called while the option that getopt_long just
    // returned is being handled. The limit goes into `since` or `until` only when it parses; if
    // the option is repeated, the last value stays.
    auto bound = [&](const char* name, audit::Bound which) -> std::optional<UsageError> {
        const auto parsed = audit::parse_time_bound(optarg, which, now);
        if (const auto* error = std::get_if<audit::TimeBoundError>(&parsed)) {
            return UsageError{fmt::format("{}: {}", name, error->message)};
        }
        (which == audit::Bound::since ? filter.since : filter.until) =
            std::get<core::UtcTime>(parsed);
        filtered = true;
        return std::nullopt;
    };
    opterr = 0;  // the messages below name the problem instead
    // getopt keeps its position between calls. Starting again at 1 lets a process parse more than
    // one command line.
    optind = 1;
    int code = 0;
    // The leading colon makes a missing value come back as ':' and not as '?', so the two mistakes
    // get different messages.
    while ((code = getopt_long(argc, argv, ":C:h", long_options, nullptr)) != -1) {
        switch (code) {
            case 'C':
                // An empty directory would join with the file name to a bare relative path and
                // quietly mean the current directory.
                if (*optarg == '\0') {
                    return UsageError{"-C needs a directory"};
                }
                options.directory = optarg;
                break;
            case database_option:
                if (*optarg == '\0') {
                    return UsageError{"--database needs a path"};
                }
                options.database = optarg;
                break;
            case card_option:
                filter.card = optarg;
                filtered = true;
                break;
            case dcu_option:
                filter.dcu = optarg;
                filtered = true;
                break;
            case since_option:
                if (auto error = bound("--since", audit::Bound::since)) {
                    return *error;
                }
                break;
            case until_option:
                if (auto error = bound("--until", audit::Bound::until)) {
                    return *error;
                }
                break;
            case decision_option:
                if (std::strcmp(optarg, "granted") == 0) {
                    filter.decision = audit::DecisionFilter::granted;
                } else if (std::strcmp(optarg, "denied") == 0) {
                    filter.decision = audit::DecisionFilter::denied;
                } else {
                    return UsageError{
                        fmt::format("--decision is granted or denied, not '{}'", optarg)};
                }
                filtered = true;
                break;
            case events_option:
                filter.listing = audit::Listing::events;
                filtered = true;
                break;
            case downtime_option:
                options.command = Command::downtime;
                filtered = true;
                break;
            case format_option:
                if (std::strcmp(optarg, "table") == 0) {
                    options.format = Format::table;
                } else if (std::strcmp(optarg, "csv") == 0) {
                    options.format = Format::csv;
                } else if (std::strcmp(optarg, "json") == 0) {
                    options.format = Format::json;
                } else {
                    return UsageError{
                        fmt::format("--format is table, csv or json, not '{}'", optarg)};
                }
                // Counts as a filter even when it names the default, so `verify --format table` is
                // refused as well.
                filtered = true;
                break;
            case 'h':
                return HelpRequested{};
            case ':':
                // The value can only be missing when the option is the last argument, so the one
                // just before optind is the option to name.
                return UsageError{fmt::format("{} needs a value", argv[optind - 1])};
            default:
                return UsageError{fmt::format("unknown option {}", argv[optind - 1])};
        }
    }
    if (optind < argc) {
        // The only operand allowed is a single `verify`. For `verify foo` the message names foo,
        // the argument after it; for `foo verify` it names foo too, as the first operand.
        if (std::string_view(argv[optind]) != "verify" || optind + 1 < argc) {
            return UsageError{fmt::format(
                "unexpected argument '{}'",
                argv[std::string_view(argv[optind]) == "verify" ? optind + 1 : optind])};
        }
        // This has to come before the command is set: --downtime also marks `filtered`, so
        // `--downtime verify` is refused here and verify doesn't silently replace it.
        if (filtered) {
            return UsageError{"verify takes only -C and --database"};
        }
        options.command = Command::verify;
    }
    if (options.directory && options.database) {
        return UsageError{"-C and --database exclude each other"};
    }
    // What remains for downtime is --dcu, --since, --until and --format.
    if (options.command == Command::downtime &&
        (filter.listing == audit::Listing::events || filter.card || filter.decision)) {
        return UsageError{"--downtime takes no --events, --card or --decision"};
    }
    if (filter.listing == audit::Listing::events && filter.decision) {
        return UsageError{"--decision needs the decisions, not --events"};
    }
    // The period includes its start and excludes its end, so equal limits would select nothing and
    // are refused along with reversed ones. With only one limit given there is nothing to compare.
    if (filter.since && filter.until && *filter.until <= *filter.since) {
        return UsageError{"--until must come after --since"};
    }
    return options;
}

}  // namespace ostiar::auditcli
