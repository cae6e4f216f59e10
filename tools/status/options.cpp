/*
 * Turns the command line into Options, a UsageError or a request for help. parse_options first
 * lets getopt_long collect the options, noting what was given, and then handles the maintenance
 * words and checks which options go together. The small parsers before it return nothing for a bad
 * value, and parse_options words the message. The first problem found is the one reported, and the
 * checks after the loop depend on their order. getopt's global variables are the shared state, so
 * two threads must not parse at once.
 */
#include "options.hpp"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "local_time_text.hpp"

namespace ostiar::status {

// Adjacent literals join into one string, so each line needs its own "\n". The text is kept by
// hand: a change to long_options or to the checks in parse_options needs one here.
const char* const usage_text =
    "usage: ostiar-status [--socket PATH] [--down | --state STATE]\n"
    "       ostiar-status [--socket PATH] --json | --metrics | --admission\n"
    "       ostiar-status [--socket PATH] --check [-w N] [-c N] [--expiry DAYS]\n"
    "       ostiar-status [--socket PATH] --check --dcu ID [--expiry DAYS]\n"
    "       ostiar-status [--socket PATH] --alive\n"
    "       ostiar-status [--socket PATH] maintenance ID --until 'YYYY-MM-DD HH:MM' | --end\n"
    "\n"
    "Asks the running ostiar through its status socket and prints one line per configured\n"
    "DCU: its id, state (Up, Down, NotSeen), last heartbeat and the address of its last request.\n"
    "\n"
    "  --socket PATH   the status socket (default: status.socket of\n"
    "                  /etc/ostiar/ostiar_conf.toml, else /run/ostiar/status.sock)\n"
    "  --down          the table shows the DCUs Down only\n"
    "  --state STATE   the table shows the DCUs in STATE only: Up, Down or NotSeen\n"
    "  --json          print the JSON list of DCUs as the service sends it\n"
    "  --metrics       print the Prometheus metrics as the service sends them\n"
    "  --admission     print the admission rules in force: each one's stage, reason,\n"
    "                  limit, action, the connections it has refused and who is exempt\n"
    "  --check         a monitoring check (Nagios plugin convention): a summary line with\n"
    "                  performance data; exit 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN (the\n"
    "                  service cannot be asked). DCUs with notifications off are not counted\n"
    "  -w, --warning N WARNING from N DCUs not Up, Down and NotSeen together (default 1)\n"
    "  -c, --critical N\n"
    "                  CRITICAL from N DCUs Down (default 1)\n"
    "  --dcu ID        check the one DCU ID: OK when Up, else CRITICAL; UNKNOWN when the\n"
    "                  service does not know it\n"
    "  --expiry DAYS   with --check: also WARNING when a certificate (server, CA, or a\n"
    "                  DCU's as last seen) expires or the revocation list's next update\n"
    "                  comes within DAYS, CRITICAL when one already has\n"
    "  --alive         the health check of a standby pair (keepalived's vrrp_script): one\n"
    "                  line; exit 0 when the service answers with its DCU list, 2 otherwise\n"
    "  maintenance ID --until TIME\n"
    "                  put DCU ID into maintenance until TIME, local time, 'YYYY-MM-DD HH:MM':\n"
    "                  it is served and tracked, but not mailed, and --check counts it apart\n"
    "  maintenance ID --end\n"
    "                  end its maintenance now\n"
    "  -h, --help      show this text\n"
    "\n"
    "Exit status without --check and --alive: 0 when the service answered, 1 when it could not be\n"
    "asked or refused a maintenance, 2 on a usage error.\n";

namespace {

// The option as the user wrote it, long or short, for the message about its value.
std::string_view given_name(const char* arg, std::string_view short_name,
                            std::string_view long_name) {
    // The long name is returned in full even if the user shortened it, as getopt_long accepts
    // "--warn=3" for "--warning=3".
    return std::string_view(arg).starts_with("--") ? long_name : short_name;
}

// A count of DCUs for -w and -c: a whole number, 1 or more (0 would make the verdict a constant).
std::optional<std::size_t> parse_count(std::string_view text) {
    std::size_t value = 0;
    // from_chars skips no blanks and takes no '+', and for an unsigned type no '-'. It stops at
    // the first character that does not fit, so "12x" is caught by comparing end with the end of
    // the text; an empty or too large number comes back as an error.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) {
        return std::nullopt;
    }
    return value;
}

// A horizon of 0 to 36500 days, written as a plain decimal number.
std::optional<int> parse_days(std::string_view text) {
    int days = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), days);
    // An int may carry a minus sign, so "-1" parses and has to be refused by range. 0 is a valid
    // horizon; callers must therefore test whether the optional holds a value, not whether the
    // number is zero.
    if (text.empty() || failure != std::errc() || end != text.data() + text.size() || days < 0 ||
        days > 36500) {
        return std::nullopt;
    }
    return days;
}

// A state as the service names it, in any letter case ("down", "notseen").
std::optional<std::string> known_state(std::string_view text) {
    for (const std::string_view state : {"Up", "Down", "NotSeen"}) {
        // The sizes are compared first because std::equal is given no end for the second range and
        // would read past a shorter state. What is returned is the service's spelling, "Down" for
        // "DOWN", since rows_in_state compares exactly.
        if (text.size() == state.size() &&
            std::equal(text.begin(), text.end(), state.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return std::string(state);
        }
    }
    return std::nullopt;
}

}  // namespace

// Options come back only if every check passed, so callers may rely on the combinations:
// maintenance has a non-empty id and either a time or the wish to end, a state filter comes with
// the table alone, and limits, a single DCU and an expiry horizon come with --check alone.
std::variant<Options, UsageError, HelpRequested> parse_options(int argc, char** argv) {
    enum : int {
        // Numbers from 1000 lie above every character code, so an option without a short form
        // cannot be mistaken for 'w', 'c', 'h' or the ':' and '?' that getopt_long returns for
        // errors.
        socket_option = 1000,
        json_option,
        metrics_option,
        check_option,
        dcu_option,
        expiry_option,
        alive_option,
        admission_option,
        down_option,
        state_option,
        until_option,
        end_option
    };
    // With a null flag getopt_long returns the last field, so --warning arrives as 'w' and shares
    // the case of -w. The entry of zeros ends the table.
    static const option long_options[] = {
        {"socket", required_argument, nullptr, socket_option},
        {"json", no_argument, nullptr, json_option},
        {"metrics", no_argument, nullptr, metrics_option},
        {"check", no_argument, nullptr, check_option},
        {"warning", required_argument, nullptr, 'w'},
        {"critical", required_argument, nullptr, 'c'},
        {"dcu", required_argument, nullptr, dcu_option},
        {"expiry", required_argument, nullptr, expiry_option},
        {"alive", no_argument, nullptr, alive_option},
        {"admission", no_argument, nullptr, admission_option},
        {"down", no_argument, nullptr, down_option},
        {"state", required_argument, nullptr, state_option},
        {"until", required_argument, nullptr, until_option},
        {"end", no_argument, nullptr, end_option},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    // Each choice overwrites options.output, so its final value cannot show that there were
    // several; the count can.
    int outputs = 0;
    // Holds the first problem: inside the loop value_or keeps an earlier message, and after it
    // each check runs only while there is none. The loop itself goes on after an error, so that
    // "-w x --check" still learns of the --check and the error is reported as a check's result.
    std::optional<std::string> error;
    // The limits hold numbers whether or not -w or -c was given, so this has to be remembered
    // separately for the checks below.
    bool limits_given = false;
    std::optional<std::string> until_text;
    bool end = false;
    auto choose = [&](Output output) {
        options.output = output;
        ++outputs;
    };
    opterr = 0;  // the messages below name the problem instead
    // getopt keeps its position in a global variable; setting it makes the scan start at the first
    // argument, whatever ran before.
    optind = 1;
    int code = 0;
    // The leading ':' makes a missing value come back as ':' instead of '?', which gives it a
    // message of its own. GNU getopt_long also moves words that are not options behind the
    // options, so "maintenance door-1 --end" works with the options on either side, and optind
    // ends at the first such word.
    while ((code = getopt_long(argc, argv, ":hw:c:", long_options, nullptr)) != -1) {
        switch (code) {
            case socket_option:
                if (*optarg == '\0') {
                    error = error.value_or("--socket needs a path");
                }
                options.socket = optarg;
                break;
            case json_option:
                choose(Output::json);
                break;
            case metrics_option:
                choose(Output::metrics);
                break;
            case check_option:
                choose(Output::check);
                break;
            case 'w':
            case 'c': {
                // optarg points into argv, so comparing pointers tells the two forms apart. For
                // "-w 3" it is the word at optind - 1 and the option is one before it; for "-w3"
                // it points inside the word at optind - 1, which is the option itself.
                const bool warning = code == 'w';
                const auto count = parse_count(optarg);
                // "-w 3" leaves optind past both words; "-w3" and "--warning=3" are one.
                const char* given = argv[optarg == argv[optind - 1] ? optind - 2 : optind - 1];
                if (!count) {
                    error = error.value_or(
                        fmt::format("{} needs a whole number of DCUs, 1 or more",
                                    warning ? given_name(given, "-w", "--warning")
                                            : given_name(given, "-c", "--critical")));
                }
                (warning ? options.limits.warning : options.limits.critical) = count.value_or(1);
                limits_given = true;
                break;
            }
            case dcu_option:
                if (*optarg == '\0') {
                    error = error.value_or("--dcu needs a DCU id");
                }
                options.dcu = optarg;
                break;
            case expiry_option:
                options.expiry_days = parse_days(optarg);
                if (!options.expiry_days) {
                    error = error.value_or(
                        fmt::format("--expiry needs a number of days, not '{}'", optarg));
                }
                break;
            case alive_option:
                choose(Output::alive);
                break;
            case admission_option:
                choose(Output::admission);
                break;
            case down_option:
            case state_option: {
                // Both options end in the same spelling, so "--down --state down" agrees and
                // passes, while "--down --state up" is refused.
                const std::optional<std::string> state =
                    code == down_option ? std::optional<std::string>("Down") : known_state(optarg);
                if (!state) {
                    error = error.value_or(
                        fmt::format("--state needs Up, Down or NotSeen, not '{}'", optarg));
                } else if (options.state && *options.state != *state) {
                    error = error.value_or("--down and --state name one state");
                }
                options.state = state;
                break;
            }
            case until_option:
                until_text = optarg;
                break;
            case end_option:
                end = true;
                break;
            case 'h':
                // Help wins at once, over an error found earlier and without a look at the options
                // after it.
                return HelpRequested{};
            case ':':
                error = error.value_or(fmt::format("{} needs a value", argv[optind - 1]));
                break;
            default:
                error = error.value_or(fmt::format("unknown option {}", argv[optind - 1]));
                break;
        }
    }
    // Handled after the loop because only now do the words that are not options stand together
    // from optind on.
    if (!error && optind < argc && std::string_view(argv[optind]) == "maintenance") {
        // The count is tested first, so that the id is read only if there is one.
        if (optind + 1 >= argc || *argv[optind + 1] == '\0') {
            error = "maintenance needs a DCU id";
        } else {
            choose(Output::maintenance);
            options.maintenance_dcu = argv[optind + 1];
            // Steps over both words, so that a third, as in "maintenance door-1 door-2", is caught
            // by the next check as unexpected.
            optind += 2;
        }
    }
    if (!error && optind < argc) {
        error = fmt::format("unexpected argument '{}'", argv[optind]);
    }
    if (!error && (until_text || end) && options.output != Output::maintenance) {
        error = "--until and --end need maintenance ID";
    }
    // The two sides are equal when both options were given and when neither was, so one comparison
    // refuses both cases.
    if (!error && options.output == Output::maintenance && until_text.has_value() == end) {
        error = "maintenance needs either --until TIME or --end";
    }
    if (!error && until_text) {
        // The conversion waits until here because until_text also serves the checks above, which
        // ask only whether --until was given.
        options.maintenance_until = parse_local_time(*until_text);
        if (!options.maintenance_until) {
            error =
                fmt::format("--until needs a local time 'YYYY-MM-DD HH:MM', not '{}'", *until_text);
        }
    }
    if (!error && options.state && options.output != Output::table) {
        error = "--down and --state filter the table alone";
    }
    if (!error && outputs > 1) {
        // maintenance is chosen after the loop, so when it was given at all it is the last choice
        // and options.output still shows it here.
        error = options.output == Output::maintenance
                    ? "maintenance excludes --json, --metrics, --admission, --check and --alive"
                    : "--json, --metrics, --admission, --check and --alive exclude each other";
    }
    if (!error && options.output != Output::check && (limits_given || options.dcu)) {
        error = "-w, -c and --dcu need --check";
    }
    // A single DCU is judged by its own state, so limits on a count would have no effect; they are
    // refused instead of ignored.
    if (!error && limits_given && options.dcu) {
        error = "--dcu excludes -w and -c";
    }
    if (!error && options.expiry_days && options.output != Output::check) {
        error = "--expiry needs --check";
    }
    if (error) {
        // The flag makes main print the message as an UNKNOWN check result instead of the help
        // text.
        return UsageError{*error, options.output == Output::check};
    }
    return options;
}

}  // namespace ostiar::status
