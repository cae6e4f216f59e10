/*
 * Turns the counters and histograms of a finished load run into two reports, a JSON object and a
 * plain text table. Both read the same RunSummary and Stats through the same small helpers, so
 * their rates, names and CPU figures agree apart from rounding. The JSON is built as a Boost.JSON
 * object first and becomes text in a separate step with its own number format. Nothing is printed
 * or written here; the caller gets strings or objects. The run must have its options pointer set,
 * as both reports dereference it.
 */
#include "report.hpp"

#include <sys/resource.h>

#include <array>
#include <cmath>

#include <boost/json/serialize.hpp>

#include <fmt/format.h>

namespace ostiar::dcusim {

namespace json = boost::json;

namespace {

// Joins the two parts of a timeval: 2 s and 500000 us give 2.5.
double seconds(const timeval& value) {
    return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
}

double milliseconds(std::chrono::nanoseconds value) {
    return static_cast<double>(value.count()) / 1e6;
}

// Rounded to microseconds, which is all the histogram can tell.
double rounded_ms(std::chrono::nanoseconds value) {
    // Scales to microseconds, rounds and scales back: 1234567 ns is 1.234567 ms and becomes 1.235.
    return std::round(milliseconds(value) * 1000.0) / 1000.0;
}

json::object percentiles(const Histogram& histogram) {
    return json::object{{"p50", rounded_ms(histogram.quantile(0.50))},
                        {"p90", rounded_ms(histogram.quantile(0.90))},
                        {"p99", rounded_ms(histogram.quantile(0.99))},
                        {"max", rounded_ms(histogram.max())},
                        {"mean", rounded_ms(histogram.mean())}};
}

// These are the ALPN names of the two protocols.
std::string_view protocol_name(Protocol protocol) {
    return protocol == Protocol::http2 ? "h2" : "http/1.1";
}

std::string_view mode_name(const LoadOptions& load) {
    return load.new_connection_per_request ? "new-connection" : "keep-alive";
}

// A run with no measurable time gives 0 instead of a division by zero, whose infinity or NaN could
// not be written as JSON.
double per_second(std::uint64_t count, double elapsed) {
    return elapsed > 0 ? static_cast<double>(count) / elapsed : 0.0;
}

// User and system time together, in microseconds: 1.5 s and 0.5 s over 10000 requests give 200.
// Without requests the result is 0.
double cpu_per_request_us(const RunSummary& run, std::uint64_t requests) {
    double total = run.cpu.user_seconds + run.cpu.system_seconds;
    return requests > 0 ? total * 1e6 / static_cast<double>(requests) : 0.0;
}

// The failures both reports show as one count each, in this order. http_status is left out because
// it is broken down by status code instead. A new kind of Failure has to be added here to get its
// own line.
constexpr std::array<Failure, 6> listed_failures{Failure::connect,  Failure::tls,
                                                 Failure::timeout,  Failure::closed,
                                                 Failure::protocol, Failure::body};

// Walks the value recursively and writes compact JSON. Objects and arrays are handled here and not
// passed to serialize, because a double nested inside them would then get the Boost.JSON number
// form.
void append_json(std::string& out, const json::value& value) {
    switch (value.kind()) {
        case json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& member : value.get_object()) {
                // The comma goes before each member except the first, so none is left hanging at
                // the end and an empty object gives "{}".
                out += first ? "" : ",";
                first = false;
                // Wrapping the key in a json::string makes serialize add the quotes and escape
                // special characters.
                out += json::serialize(json::string(member.key()));
                out += ':';
                append_json(out, member.value());
            }
            out += '}';
            break;
        }
        case json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value.get_array()) {
                out += first ? "" : ",";
                first = false;
                append_json(out, element);
            }
            out += ']';
            break;
        }
        case json::kind::double_:
            // Shortest form that reads back the same, without the exponent Boost.JSON always
            // writes (2643.4 rather than 2.6434E3).
            out += fmt::format("{}", value.get_double());
            break;
        // Strings, integers, booleans and null hold no nested doubles, so the library form is
        // used.
        default:
            out += json::serialize(value);
            break;
    }
}

}  // namespace

std::string json_text(const boost::json::object& report) {
    std::string out;
    append_json(out, report);
    return out;
}

// Covers all threads of the process and counts from its start, so the cost of one stretch of work
// is the difference between two readings.
CpuTime process_cpu_time() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return CpuTime{seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// Builds the report object. Boost.JSON keeps members in the order they are inserted, so the order
// of the statements below is the order in the output.
json::object report_json(const RunSummary& run, const Stats& stats) {
    const Options& options = *run.options;
    const LoadOptions& load = options.load;
    std::uint64_t requests = stats.requests();

    json::object by_kind;
    for (RequestKind kind : {RequestKind::heartbeat, RequestKind::card, RequestKind::event}) {
        by_kind[kind_name(kind)] = stats.by_kind[static_cast<std::size_t>(kind)];
    }
    json::object errors;
    errors["total"] = stats.errors();
    json::object first_errors;
    // Each listed kind gets a count even when it is zero, so readers can rely on the key.
    // first_errors holds only the kinds that have a message.
    for (Failure failure : listed_failures) {
        auto index = static_cast<std::size_t>(failure);
        errors[failure_name(failure)] = stats.failures[index];
        if (!stats.first_message[index].empty()) {
            first_errors[failure_name(failure)] = stats.first_message[index];
        }
    }
    json::object statuses;
    // JSON keys are strings, so a status such as 503 becomes "503".
    for (const auto& [status, count] : stats.statuses) {
        statuses[std::to_string(status)] = count;
    }
    errors["http_status"] = std::move(statuses);
    // http_status is not in listed_failures, so its first message has to be copied separately.
    auto index = static_cast<std::size_t>(Failure::http_status);
    if (!stats.first_message[index].empty()) {
        first_errors["http_status"] = stats.first_message[index];
    }

    json::object report;
    report["protocol"] = protocol_name(options.protocol);
    report["mode"] = mode_name(load);
    report["server"] = fmt::format("{}:{}", options.host, options.port);
    report["dcus"] = load.dcus;
    report["connections_per_dcu"] = load.connections_per_dcu;
    report["streams_per_connection"] = load.streams_per_connection;
    report["threads"] = run.threads;
    report["duration_s"] = load.duration_seconds;
    report["elapsed_s"] = std::round(run.elapsed_seconds * 1000.0) / 1000.0;
    // null means that no limit was set. The key is written either way.
    report["rate_limit"] = load.rate ? json::value(*load.rate) : json::value(nullptr);
    report["requests"] = requests;
    report["ok"] = stats.ok;
    // Computed from the unrounded elapsed time and then rounded to one decimal: 1000 requests in
    // 3.0004 s give 333.3.
    report["requests_per_second"] =
        std::round(per_second(requests, run.elapsed_seconds) * 10.0) / 10.0;
    report["by_kind"] = std::move(by_kind);
    report["errors"] = std::move(errors);
    report["first_errors"] = std::move(first_errors);
    report["latency_ms"] = percentiles(stats.latency);
    report["connections"] = json::object{{"established", stats.connections},
                                         {"handshake_ms", percentiles(stats.handshake)}};
    // The total is rounded from the exact sum and may differ from the two rounded parts: 0.0014 s
    // twice shows as 0.001 and 0.001, but the total as 0.003.
    report["cpu"] = json::object{
        {"user_s", std::round(run.cpu.user_seconds * 1000.0) / 1000.0},
        {"system_s", std::round(run.cpu.system_seconds * 1000.0) / 1000.0},
        {"total_s", std::round((run.cpu.user_seconds + run.cpu.system_seconds) * 1000.0) / 1000.0},
        {"per_request_us", std::round(cpu_per_request_us(run, requests) * 10.0) / 10.0}};
    return report;
}

// The same figures for a human reader. Unlike the JSON, it leaves out failure kinds that did not
// occur.
std::string report_table(const RunSummary& run, const Stats& stats) {
    const Options& options = *run.options;
    const LoadOptions& load = options.load;
    std::uint64_t requests = stats.requests();
    std::string out;
    // Pads the label to 22 columns so that the values line up; a longer label pushes its value to
    // the right instead of being cut.
    auto line = [&out](std::string_view label, const std::string& value) {
        out += fmt::format("  {:<22}{}\n", label, value);
    };
    // The streams part appears only above 1, so an ordinary run does not mention them.
    out += fmt::format(
        "ostiar-dcu load: {} {}, {} DCU(s) x {} connection(s){}, {} thread(s), {} s against "
        "{}:{}\n",
        protocol_name(options.protocol), mode_name(load), load.dcus, load.connections_per_dcu,
        load.streams_per_connection > 1 ? fmt::format(" x {} streams", load.streams_per_connection)
                                        : std::string(),
        run.threads, load.duration_seconds, options.host, options.port);
    line("elapsed", fmt::format("{:.3f} s", run.elapsed_seconds));
    line("requests",
         fmt::format("{} ({:.1f}/s)", requests, per_second(requests, run.elapsed_seconds)));
    line("by kind", fmt::format("heartbeat {}, card {}, event {}",
                                stats.by_kind[static_cast<std::size_t>(RequestKind::heartbeat)],
                                stats.by_kind[static_cast<std::size_t>(RequestKind::card)],
                                stats.by_kind[static_cast<std::size_t>(RequestKind::event)]));
    line("ok (200)", std::to_string(stats.ok));
    line("errors", std::to_string(stats.errors()));
    for (Failure failure : listed_failures) {
        auto index = static_cast<std::size_t>(failure);
        if (stats.failures[index] > 0) {
            // The two leading spaces are part of the padded label, so the line looks nested while
            // its value stays in the common column.
            line(fmt::format("  {}", failure_name(failure)),
                 fmt::format("{}  (first: {})", stats.failures[index], stats.first_message[index]));
        }
    }
    for (const auto& [status, count] : stats.statuses) {
        line(fmt::format("  http status {}", status), std::to_string(count));
    }
    // The widths here must match those in row below, or the headings no longer stand over their
    // numbers.
    out += fmt::format("  {:<22}{:>10}{:>10}{:>10}{:>10}{:>10}\n", "milliseconds", "p50", "p90",
                       "p99", "max", "mean");
    // Passes unrounded milliseconds, since the .3f format already cuts the display to
    // microseconds.
    auto row = [&out](std::string_view label, const Histogram& histogram) {
        out += fmt::format("  {:<22}{:>10.3f}{:>10.3f}{:>10.3f}{:>10.3f}{:>10.3f}\n", label,
                           milliseconds(histogram.quantile(0.50)),
                           milliseconds(histogram.quantile(0.90)),
                           milliseconds(histogram.quantile(0.99)), milliseconds(histogram.max()),
                           milliseconds(histogram.mean()));
    };
    row("latency", stats.latency);
    row("connect + handshake", stats.handshake);
    line("connections made", std::to_string(stats.connections));
    line("client CPU",
         fmt::format("user {:.3f} s, system {:.3f} s, {:.1f} us per request", run.cpu.user_seconds,
                     run.cpu.system_seconds, cpu_per_request_us(run, requests)));
    return out;
}

}  // namespace ostiar::dcusim
