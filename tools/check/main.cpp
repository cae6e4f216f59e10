// ostiar-check: tells before a start whether ostiar would start in a directory and serve its
// DCUs. It works in that directory, as the service does, and loads everything with the service's
// own code, so a failure reads exactly as ostiar would write it.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "access/local_time.hpp"
#include "config_check.hpp"
#include "config_keys.hpp"
#include "core/startup_error.hpp"
#include "crl_check.hpp"
#include "file_access.hpp"
#include "host_check.hpp"
#include "listener_check.hpp"
#include "options.hpp"
#include "policy_check.hpp"
#include "report.hpp"
#include "tls_check.hpp"
#include "working_directory.hpp"

namespace {

using namespace ostiar::check;

// Runs every check; the certificate files do not depend on the configuration, so one run
// reports the faults of both.
void run_checks(const Options& options, Report& report) {
    const std::filesystem::path directory = options.directory.value_or(default_directory());
    if (options.directory) {
        report.info(fmt::format("ostiar-check: checking {} as ostiar's working directory",
                                directory.string()));
    } else {
        report.info(fmt::format(
            "ostiar-check: checking {} as ostiar's working directory ({}; -C names another)",
            directory.string(),
            directory == "." ? "the current directory holds ostiar_conf.toml"
                             : "the current directory holds no ostiar_conf.toml"));
    }
    std::optional<std::filesystem::path> ca_file;
    std::error_code error;
    if (options.ca_file) {
        // Named relative to where ostiar-check was started, not to the checked directory.
        ca_file = std::filesystem::absolute(*options.ca_file);
    }
    std::filesystem::current_path(directory, error);
    if (error) {
        report.error(fmt::format("cannot enter {}: {}", directory.string(),
                                 ostiar::core::describe_os_error(error.value())));
        return;
    }
    const auto config = check_config(report);
    check_unknown_keys(options.strict, report);
    if (config) {
        // The access files as ostiar-cards checks them; a broken configuration is reported once,
        // above.
        ostiar::cards::check_policy(".", options.strict,
                                    ostiar::access::local_time_of(std::chrono::system_clock::now()),
                                    report);
    }
    check_tls(ca_file, options.warn_days, config ? &*config : nullptr, report);
    check_crl(options.warn_days, report);
    check_file_access(std::filesystem::current_path(error), options.user, report);
    if (config && options.bind_test) {
        check_listener(*config, report);
    }
    check_syslog_socket(report);
    check_mail_command(report);
}

}  // namespace

int main(int argc, char** argv) {
    const auto parsed = parse_options(argc, argv);
    if (std::holds_alternative<HelpRequested>(parsed)) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (std::holds_alternative<KeysRequested>(parsed)) {
        print_config_keys();
        return 0;
    }
    if (const auto* usage = std::get_if<UsageError>(&parsed)) {
        fmt::print(stderr, "ostiar-check: {}\n{}", usage->message, usage_text);
        return 2;
    }

    Report report;
    run_checks(std::get<Options>(parsed), report);
    return report.conclude("ostiar-check", "configuration");
}
