#include "options.hpp"

#include <getopt.h>

#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace ostiar::status {

const char* const usage_text =
    "usage: ostiar-status [--socket PATH] [--json | --metrics | --check [--expiry DAYS]]\n"
    "\n"
    "Asks the running ostiar through its status socket and prints one line per configured\n"
    "DCU: its id, state (Up, Down, NotSeen), last heartbeat and the address of its last request.\n"
    "\n"
    "  --socket PATH   the status socket (default: status.socket of\n"
    "                  /etc/ostiar/ostiar_conf.toml, else /run/ostiar/status.sock)\n"
    "  --json          print the JSON list of DCUs as the service sends it\n"
    "  --metrics       print the Prometheus metrics as the service sends them\n"
    "  --check         a monitoring check (Nagios plugin convention): one summary line;\n"
    "                  exit 0 every DCU up, 1 one not seen (none down), 2 one down,\n"
    "                  3 the service cannot be asked\n"
    "  --expiry DAYS   with --check: also WARNING when a certificate (server, CA, or a\n"
    "                  DCU's as last seen) expires or the revocation list's next update\n"
    "                  comes within DAYS, CRITICAL when one already has\n"
    "  -h, --help      show this text\n"
    "\n"
    "Exit status without --check: 0 when the service answered, 1 when it could not be asked,\n"
    "2 on a usage error.\n";

namespace {

// A horizon of 0 to 36500 days, written as a plain decimal number.
std::optional<int> parse_days(std::string_view text) {
    int days = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), days);
    if (text.empty() || failure != std::errc() || end != text.data() + text.size() || days < 0 ||
        days > 36500) {
        return std::nullopt;
    }
    return days;
}

}  // namespace

std::variant<Options, UsageError, HelpRequested> parse_options(int argc, char** argv) {
    enum : int { socket_option = 1000, json_option, metrics_option, check_option, expiry_option };
    static const option long_options[] = {
        {"socket", required_argument, nullptr, socket_option},
        {"json", no_argument, nullptr, json_option},
        {"metrics", no_argument, nullptr, metrics_option},
        {"check", no_argument, nullptr, check_option},
        {"expiry", required_argument, nullptr, expiry_option},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    int outputs = 0;
    std::optional<std::string> error;
    auto choose = [&](Output output) {
        options.output = output;
        ++outputs;
    };
    opterr = 0;  // the messages below name the problem instead
    optind = 1;
    int code = 0;
    while ((code = getopt_long(argc, argv, ":h", long_options, nullptr)) != -1) {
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
            case expiry_option:
                options.expiry_days = parse_days(optarg);
                if (!options.expiry_days) {
                    error = error.value_or(
                        fmt::format("--expiry needs a number of days, not '{}'", optarg));
                }
                break;
            case 'h':
                return HelpRequested{};
            case ':':
                error = error.value_or(fmt::format("{} needs a value", argv[optind - 1]));
                break;
            default:
                error = error.value_or(fmt::format("unknown option {}", argv[optind - 1]));
                break;
        }
    }
    if (!error && optind < argc) {
        error = fmt::format("unexpected argument '{}'", argv[optind]);
    }
    if (!error && outputs > 1) {
        error = "--json, --metrics and --check exclude each other";
    }
    if (!error && options.expiry_days && options.output != Output::check) {
        error = "--expiry needs --check";
    }
    if (error) {
        return UsageError{*error, options.output == Output::check};
    }
    return options;
}

}  // namespace ostiar::status
