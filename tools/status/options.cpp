#include "options.hpp"

#include <getopt.h>

#include <string_view>

#include <fmt/format.h>

namespace ostiar::status {

const char* const usage_text =
    "usage: ostiar-status [--socket PATH] [--json | --metrics | --check | --alive]\n"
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
    "  --alive         the health check of a standby pair (keepalived's vrrp_script): one\n"
    "                  line; exit 0 when the service answers with its DCU list, 2 otherwise\n"
    "  -h, --help      show this text\n"
    "\n"
    "Exit status without --check and --alive: 0 when the service answered, 1 when it could not be "
    "asked,\n"
    "2 on a usage error.\n";

std::variant<Options, UsageError, HelpRequested> parse_options(int argc, char** argv) {
    enum : int { socket_option = 1000, json_option, metrics_option, check_option, alive_option };
    static const option long_options[] = {
        {"socket", required_argument, nullptr, socket_option},
        {"json", no_argument, nullptr, json_option},
        {"metrics", no_argument, nullptr, metrics_option},
        {"check", no_argument, nullptr, check_option},
        {"alive", no_argument, nullptr, alive_option},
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
            case alive_option:
                choose(Output::alive);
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
        error = "--json, --metrics, --check and --alive exclude each other";
    }
    if (error) {
        return UsageError{*error, options.output == Output::check};
    }
    return options;
}

}  // namespace ostiar::status
