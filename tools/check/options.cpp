#include "options.hpp"

#include <charconv>
#include <string_view>

#include <getopt.h>

#include <fmt/format.h>

namespace ostiar::check {

const char* const usage_text =
    "usage: ostiar-check [-C DIR] [--ca-file FILE] [--warn-days N] [--no-bind]\n"
    "\n"
    "Checks ostiar's working directory DIR (default: the current directory) the way the\n"
    "service reads it at start: ostiar_conf.toml, ca/ca.crt, key.pem and cert.pem; then\n"
    "whether the key belongs to the certificate, the certificates' validity, the listening\n"
    "address, and the `mail` command.\n"
    "\n"
    "  -C DIR           the directory to check (ostiar's working directory)\n"
    "  --ca-file FILE   the CA certificate(s) that DCUs verify cert.pem against\n"
    "  --warn-days N    warn when a certificate expires within N days (default 30)\n"
    "  --no-bind        do not test that the listening address can be bound (for a check\n"
    "                   while ostiar runs, before a restart)\n"
    "  -h, --help       show this text\n"
    "\n"
    "Exit status: 0 when ostiar would start and serve, 1 when it would not, 2 on a usage "
    "error.\n";

namespace {

std::optional<int> parse_days(std::string_view text) {
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::variant<Options, UsageError, HelpRequested> parse_options(int argc, char** argv) {
    enum : int { ca_file_option = 1000, warn_days_option, no_bind_option };
    static const option long_options[] = {
        {"ca-file", required_argument, nullptr, ca_file_option},
        {"warn-days", required_argument, nullptr, warn_days_option},
        {"no-bind", no_argument, nullptr, no_bind_option},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    opterr = 0;  // the messages below name the problem instead
    optind = 1;
    int code = 0;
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
            case 'h':
                return HelpRequested{};
            case ':':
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
