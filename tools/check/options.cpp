/*
 * Turns the command line into one of four results: filled options, a usage error with its message,
 * a request for help, or a request for the key list. A getopt_long loop fills the options and
 * returns at once on the first error or request, so what follows it is not looked at. Arguments
 * left over after the loop are refused. Nothing is printed here; the caller gets the messages and
 * the usage text. The scan works on getopt's global variables, so two calls must not overlap.
 */
#include "options.hpp"

#include <charconv>
#include <string_view>

#include <getopt.h>

#include <fmt/format.h>

namespace ostiar::check {

// The default of 30 days below is typed text and has to follow default_warn_days by hand. The
// extern declaration in the header is what gives this const pointer external linkage.
const char* const usage_text =
    "usage: ostiar-check [-C DIR] [--ca-file FILE] [--warn-days N] [--no-bind] [--strict]\n"
    "                    [--user NAME]\n"
    "       ostiar-check --list-keys\n"
    "\n"
    "Checks ostiar's working directory DIR the way the service reads it at start:\n"
    "ostiar_conf.toml (with the keys ostiar does not know), ca/ca.crt, ca/crl.pem, key.pem and\n"
    "cert.pem; then whether the key belongs to the certificate, the names and validity of the\n"
    "certificates, whether the service's user can read the files, the listening address, and\n"
    "the `mail` command.\n"
    "\n"
    "  -C DIR           the directory to check (ostiar's working directory; default: the\n"
    "                   current directory when it holds ostiar_conf.toml, else /etc/ostiar)\n"
    "  --ca-file FILE   the CA certificate(s) that DCUs verify cert.pem against\n"
    "  --warn-days N    warn when a certificate or the CRL expires within N days (default 30)\n"
    "  --no-bind        do not test that the listening address can be bound (for a check\n"
    "                   while ostiar runs, before a restart)\n"
    "  --strict         a configuration key that ostiar does not know, or a door of\n"
    "                   access.toml that is not in dcu_list, is an error, not a warning\n"
    "  --user NAME      check the files as the user ostiar runs as (default: ostiar when that\n"
    "                   user exists, else the current user; another user needs root)\n"
    "  --list-keys      print every key of ostiar_conf.toml that ostiar reads, one a line:\n"
    "                   its path, type, whether it is required (or what its absence means),\n"
    "                   its meaning, and `reload` or `restart` (whether a reload applies a\n"
    "                   change of it), separated by tabs; check nothing\n"
    "  -h, --help       show this text\n"
    "\n"
    "Exit status: 0 when ostiar would start and serve, 1 when it would not, 2 on a usage "
    "error.\n";

namespace {

// Accepts a whole, non-negative int with nothing around it. std::from_chars skips no blanks and
// takes no plus sign, so `+30` fails; `30d` stops before the end of the text; `-5` parses but is
// below 0; a number too large for int sets error. `0` is accepted.
std::optional<int> parse_days(std::string_view text) {
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::variant<Options, UsageError, HelpRequested, KeysRequested> parse_options(int argc,
                                                                              char** argv) {
    // The codes start far above the character range, so a long option cannot be mistaken for 'C',
    // 'h', ':' or '?'.
    enum : int {
        ca_file_option = 1000,
        warn_days_option,
        no_bind_option,
        strict_option,
        user_option,
        list_keys_option
    };
    // With a null flag pointer getopt_long returns the last field, so --help arrives as 'h' and
    // shares its case. The all-null entry ends the table and must stay last.
    static const option long_options[] = {
        {"ca-file", required_argument, nullptr, ca_file_option},
        {"warn-days", required_argument, nullptr, warn_days_option},
        {"no-bind", no_argument, nullptr, no_bind_option},
        {"strict", no_argument, nullptr, strict_option},
        {"user", required_argument, nullptr, user_option},
        {"list-keys", no_argument, nullptr, list_keys_option},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    opterr = 0;  // the messages below name the problem instead
    // optind keeps its value between calls; 1 restarts the scan behind the program name.
    optind = 1;
    int code = 0;
    // The leading colon makes a missing value come back as ':' instead of '?', which is the code
    // for an unknown option.
    while ((code = getopt_long(argc, argv, ":C:h", long_options, nullptr)) != -1) {
        switch (code) {
            case 'C':
                if (*optarg == '\0') {
                    return UsageError{"-C needs a directory"};
                }
                options.directory = optarg;
                break;
            case ca_file_option:
                options.ca_file = optarg;
                break;
            case warn_days_option: {
                auto days = parse_days(optarg);
                if (!days) {
                    return UsageError{
                        fmt::format("--warn-days needs a whole number of days, not '{}'", optarg)};
                }
                options.warn_days = *days;
                break;
            }
            case no_bind_option:
                options.bind_test = false;
                break;
            case strict_option:
                options.strict = true;
                break;
            case user_option:
                if (*optarg == '\0') {
                    return UsageError{"--user needs a user name"};
                }
                options.user = optarg;
                break;
            case list_keys_option:
                return KeysRequested{};
            case 'h':
                return HelpRequested{};
            case ':':
                // optind is already past the option: for `ostiar-check --ca-file` it is 2, and
                // argv[1] is named.
                return UsageError{fmt::format("{} needs a value", argv[optind - 1])};
            default:
                return UsageError{fmt::format("unknown option {}", argv[optind - 1])};
        }
    }
    if (optind < argc) {
        return UsageError{fmt::format("unexpected argument '{}'", argv[optind])};
    }
    return options;
}

}  // namespace ostiar::check
