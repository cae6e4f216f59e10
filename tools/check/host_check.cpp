#include "host_check.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include <fmt/format.h>

#include "core/startup_error.hpp"
#include "core/syslog_connection.hpp"

namespace ostiar::check {

namespace {

// The first executable regular file of that name in the directories of PATH, as execvp finds it.
std::optional<std::filesystem::path> find_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = directories.find(':');
        const std::string_view directory = directories.substr(0, colon);
        // An empty entry means the current directory.
        std::filesystem::path candidate =
            std::filesystem::path(directory.empty() ? "." : directory) / name;
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        directories.remove_prefix(colon + 1);
    }
}

}  // namespace

void check_mail_command(Report& report) {
    if (auto mail = find_on_path("mail")) {
        report.info(fmt::format("mail: {}", mail->string()));
        return;
    }
    report.warning(
        "no `mail` command on PATH: ostiar starts, but every notification mail fails "
        "(install bsd-mailx or mailutils)");
}

void check_syslog_socket(Report& report) {
    // The same paths, in the same order, as the service's log sink.
    core::SyslogConnectResult result = core::connect_syslog({"/dev/log", "/var/run/syslog"});
    if (result.connection.is_open()) {
        report.info("system log: the socket accepts a connection");
        return;
    }
    report.warning(fmt::format(
        "no system log socket can be connected here (/dev/log, /var/run/syslog: {}): ostiar "
        "started in this environment would exit with status 101",
        core::describe_os_error(result.error)));
}

}  // namespace ostiar::check
