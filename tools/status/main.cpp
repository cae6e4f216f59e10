// ostiar-status: which DCUs are up, down or not seen, asked from the running ostiar through its
// status socket; also the raw documents, and a monitoring check after the Nagios convention.
#include <cctype>
#include <cstdio>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>

#include "admission_table.hpp"
#include "alive.hpp"
#include "dcu_check.hpp"
#include "dcu_table.hpp"
#include "expiry_check.hpp"
#include "load_time.hpp"
#include "options.hpp"
#include "socket_path.hpp"
#include "status_client.hpp"

namespace {

using namespace ostiar::status;

// Both documents are fetched before anything is judged, so a failure of either one makes the whole
// check check_unreachable's result, even if the DCU list was read. The line goes to stdout in that
// case too, because a Nagios plugin is read from there and by its exit status.
int run_check(const std::string& socket, const Options& options) {
    CheckResult result;
    try {
        const auto dcus = parse_dcus(fetch(socket, "/dcus"));
        const std::string metrics = fetch(socket, "/metrics");
        if (standing_by(metrics)) {
            result = check_standing_by(dcus);
        } else {
            result =
                options.dcu ? check_one_dcu(dcus, *options.dcu) : check_dcus(dcus, options.limits);
        }
        // The standby too: it must be able to take over.
        if (options.expiry_days) {
            result = add_expiry(result,
                                find_expiring(metrics, static_cast<double>(std::time(nullptr)),
                                              *options.expiry_days),
                                *options.expiry_days);
        }
    } catch (const std::exception& error) {
        result = check_unreachable(error.what());
    }
    fmt::print("{}\n", result.line);
    return result.exit_status;
}

// The query's value as it travels: every byte but the unreserved ones %-escaped.
std::string query_value(std::string_view text) {
    std::string escaped;
    // Escaping works byte by byte, so "door 1&2" becomes "door%201%262" and the '&' cannot start a
    // new parameter. The unsigned byte is needed because isalnum is undefined for negative values.
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            escaped += c;
        } else {
            escaped += fmt::format("%{:02X}", byte);
        }
    }
    return escaped;
}

// An absent maintenance_until means that the maintenance ends; parse_options has made sure that
// one of the two was asked for. The targets look like "/maintenance?dcu=door-1&until=1799168400"
// and "/maintenance?dcu=door-1&end"; the time is a plain number and needs no escaping.
int run_maintenance(const std::string& socket, const Options& options) {
    const std::string target = fmt::format(
        "/maintenance?dcu={}&{}", query_value(options.maintenance_dcu),
        options.maintenance_until ? fmt::format("until={}", *options.maintenance_until) : "end");
    try {
        const Answer answer = ask(socket, "POST", target);
        if (answer.status == 200) {
            fmt::print("{}", answer.body);
            return 0;
        }
        // A refusal is told in the service's own words, printed as they come; only the bare status
        // line gets a line end added. It then shares exit status 1 with the exceptions caught
        // below.
        fmt::print(stderr, "ostiar-status: {}",
                   answer.body.empty() ? answer.status_line + "\n" : answer.body);
    } catch (const std::exception& error) {
        fmt::print(stderr, "ostiar-status: {}\n", error.what());
    }
    return 1;
}

// Maintenance, check and alive return before the switch because they report failures and choose
// exit statuses in their own way. For the rest, an exception becomes a message on stderr and 1.
int run(const Options& options) {
    const std::string socket = options.socket.value_or(default_socket_path());
    if (options.output == Output::maintenance) {
        return run_maintenance(socket, options);
    }
    if (options.output == Output::check) {
        return run_check(socket, options);
    }
    if (options.output == Output::alive) {
        const AliveResult alive = check_alive(socket);
        fmt::print("{}\n", alive.line);
        return alive.exit_status;
    }
    try {
        switch (options.output) {
            case Output::json:
                fmt::print("{}\n", fetch(socket, "/dcus"));
                break;
            case Output::metrics:
                fmt::print("{}", fetch(socket, "/metrics"));
                break;
            case Output::admission:
                fmt::print("{}", render_admission(fetch(socket, "/admission")));
                break;
            case Output::table:
            // These three have returned above; they are named so that the switch covers the whole
            // enum without a default, which lets a compiler warn about a value added later.
            case Output::check:
            case Output::alive:
            case Output::maintenance: {
                const std::vector<DcuRow> rows = parse_dcus(fetch(socket, "/dcus"));
                fmt::print(
                    "{}", render_table(options.state ? rows_in_state(rows, *options.state) : rows));
                // The table is already printed at this point, so when the metrics cannot be
                // fetched the user still sees it, followed by the error and exit status 1.
                const std::string metrics = fetch(socket, "/metrics");
                const std::string waiting = waiting_line(metrics);
                if (!waiting.empty()) {
                    fmt::print("\n{}\n", waiting);
                }
                if (const auto line = configuration_line(metrics)) {
                    fmt::print("\n{}\n", *line);
                }
                break;
            }
        }
    } catch (const std::exception& error) {
        fmt::print(stderr, "ostiar-status: {}\n", error.what());
        return 1;
    }
    return 0;
}

}  // namespace

// A usage error normally ends with 2 and the help on stderr. Nagios would read 2 as CRITICAL, so
// with --check it becomes one line on stdout and 3, UNKNOWN.
int main(int argc, char** argv) {
    const auto parsed = parse_options(argc, argv);
    if (std::holds_alternative<HelpRequested>(parsed)) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (const auto* usage = std::get_if<UsageError>(&parsed)) {
        if (usage->check) {
            fmt::print("{}\n", check_unreachable(usage->message).line);
            return 3;
        }
        fmt::print(stderr, "ostiar-status: {}\n{}", usage->message, usage_text);
        return 2;
    }
    // The other two alternatives have returned above, so std::get finds Options here.
    return run(std::get<Options>(parsed));
}
