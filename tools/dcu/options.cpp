/*
 * Turns the argument list into a checked Options value, or throws UsageError for a command line
 * that cannot be run. A single pass sorts arguments into positional words and options, storing
 * each option value as it is met and noting the option names given. The command word is read after
 * that pass, so options may stand before or after it. Then come the checks that need the whole
 * picture: first the argument count for the command, then the options that contradict each other.
 * No file is opened and no connection is made here.
 */
#include "options.hpp"

#include <charconv>
#include <cmath>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

namespace ostiar::dcusim {

namespace {

// Options that take a value. A name added here also needs a branch in apply(), which does nothing
// for a name it does not know, so a forgotten branch would drop the value without a message.
const std::set<std::string_view> value_options = {
    "--server",       "--server-name", "--ca",   "--cert",     "--key",
    "--source",       "--timeout",     "--dcus", "--duration", "--connections-per-dcu",
    "--streams",      "--mix",         "--rate", "--requests", "--cert-dir",
    "--cert-pattern", "--key-pattern", "--json", "--threads",  "--card-uid",
    "--event-code"};
// Options without a value. parse_options sets their fields itself, so a new flag needs a branch
// there.
const std::set<std::string_view> flag_options = {
    "--help", "-h", "--insecure", "--http1", "--http2", "--new-connection-per-request"};
// Names from the two sets above that are refused with other commands. --card-uid and --event-code
// belong here because the card and event commands take these values as positional arguments.
const std::set<std::string_view> load_only = {
    "--dcus",        "--duration",   "--connections-per-dcu",
    "--streams",     "--mix",        "--rate",
    "--requests",    "--cert-dir",   "--cert-pattern",
    "--key-pattern", "--json",       "--threads",
    "--card-uid",    "--event-code", "--new-connection-per-request"};

// Accepts digits alone: from_chars takes no leading space or plus sign, and no minus for an
// unsigned type. It stops at the first foreign character, so "12x" parses as 12 but leaves ptr
// short of the end and is refused. Overflow comes back in ec. Both bounds are inclusive, and
// callers rely on max when they cast the result to a narrower type.
std::uint64_t parse_unsigned(std::string_view option, std::string_view text, std::uint64_t min,
                             std::uint64_t max) {
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size() || value < min ||
        value > max) {
        throw UsageError(
            fmt::format("{} needs a whole number from {} to {}, not '{}'", option, min, max, text));
    }
    return value;
}

// Reads a decimal number, exponent form included, so "0.5" and "1e3" both pass. Zero is refused,
// max itself is allowed.
double parse_positive(std::string_view option, std::string_view text, double max) {
    double value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also reads "inf" and "nan". The isfinite test is needed for NaN, which compares
    // false with both bounds and would otherwise pass.
    if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size() ||
        !std::isfinite(value) || value <= 0 || value > max) {
        throw UsageError(
            fmt::format("{} needs a number above 0 and at most {}, not '{}'", option, max, text));
    }
    return value;
}

void parse_server(Options& options, std::string_view text) {
    std::string_view host = text;
    std::string_view port;
    if (text.starts_with('[')) {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            throw UsageError(fmt::format("--server '{}': missing ']'", text));
        }
        host = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) {
                throw UsageError(fmt::format("--server '{}' is not HOST:PORT", text));
            }
            port = rest.substr(1);
        }
    } else if (std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // Catches inputs such as ":8443" and "[]:8443", where the split leaves nothing before the
    // port.
    if (host.empty()) {
        throw UsageError(fmt::format("--server '{}' has no host", text));
    }
    options.host = std::string(host);
    // The ends_with test sends "host:" to parse_unsigned with empty text, which is refused.
    // Without it a forgotten port number would silently mean the default port.
    if (!port.empty() || text.ends_with(':')) {
        options.port = static_cast<std::uint16_t>(parse_unsigned("--server port", port, 1, 65535));
    }
}

// Stores one option value. The name must come from value_options. Only the value itself is checked
// here; conflicts between options wait for check_combinations, since a later argument may still
// change the picture.
void apply(Options& options, std::string_view name, const std::string& value) {
    LoadOptions& load = options.load;
    if (name == "--server") {
        parse_server(options, value);
    } else if (name == "--server-name") {
        options.server_name = value;
    } else if (name == "--ca") {
        options.ca_file = value;
    } else if (name == "--cert") {
        options.cert_file = value;
    } else if (name == "--key") {
        options.key_file = value;
    } else if (name == "--source") {
        options.source = value;
    } else if (name == "--timeout") {
        // The upper limit is one hour in milliseconds and fits in unsigned, so the cast loses
        // nothing. The other casts below rely on their limits in the same way.
        options.timeout_ms = static_cast<unsigned>(parse_unsigned(name, value, 1, 3'600'000));
    } else if (name == "--dcus") {
        load.dcus = static_cast<unsigned>(parse_unsigned(name, value, 1, 100'000));
    } else if (name == "--duration") {
        load.duration_seconds = parse_positive(name, value, max_duration_seconds);
    } else if (name == "--connections-per-dcu") {
        load.connections_per_dcu = static_cast<unsigned>(parse_unsigned(name, value, 1, 1000));
    } else if (name == "--streams") {
        load.streams_per_connection = static_cast<unsigned>(parse_unsigned(name, value, 1, 1000));
    } else if (name == "--mix") {
        // main catches nothing but UsageError around parse_options, so an invalid_argument let
        // through here would end the process instead of giving exit status 2.
        try {
            load.mix = parse_mix(value);
        } catch (const std::invalid_argument& error) {
            throw UsageError(fmt::format("--mix: {}", error.what()));
        }
    } else if (name == "--rate") {
        load.rate = parse_positive(name, value, 10'000'000.0);
    } else if (name == "--requests") {
        // Zero is refused because "no limit" is expressed by leaving the optional empty.
        load.max_requests = parse_unsigned(name, value, 1, UINT64_MAX);
    } else if (name == "--cert-dir") {
        load.cert_dir = value;
    } else if (name == "--cert-pattern") {
        load.cert_pattern = value;
    } else if (name == "--key-pattern") {
        load.key_pattern = value;
    } else if (name == "--json") {
        load.json_path = value;
    } else if (name == "--threads") {
        load.threads = static_cast<unsigned>(parse_unsigned(name, value, 1, 64));
    } else if (name == "--card-uid") {
        load.card_uid = value;
    } else if (name == "--event-code") {
        load.event_code = static_cast<unsigned>(parse_unsigned(name, value, 0, 255));
    }
}

// Maps the first positional word to a command. Help has no word of its own and is reached through
// --help or -h.
Command parse_command(std::string_view word) {
    if (word == "heartbeat") {
        return Command::heartbeat;
    }
    if (word == "card") {
        return Command::card;
    }
    if (word == "event") {
        return Command::event;
    }
    if (word == "get") {
        return Command::get;
    }
    if (word == "load") {
        return Command::load;
    }
    throw UsageError(fmt::format("unknown command '{}' (heartbeat, card, event, get, load)", word));
}

void check_arguments(Options& options, const std::vector<std::string>& positional) {
    // The command word itself is positional[0], hence count + 1: "event now 5 04AA" has four
    // entries for three arguments. Each case must call this before it indexes positional, as it is
    // what guarantees that the entries exist.
    auto expect = [&](std::size_t count, std::string_view form) {
        if (positional.size() != count + 1) {
            throw UsageError(fmt::format("usage: ostiar-dcu [options] {}", form));
        }
    };
    switch (options.command) {
        // Not reached from parse_options, which returns as soon as it meets the help flag.
        case Command::help:
            break;
        case Command::heartbeat:
            expect(0, "heartbeat");
            break;
        case Command::card:
            expect(1, "card UID");
            options.card_uid = positional[1];
            break;
        case Command::event:
            expect(3, "event TIME|now CODE UID");
            // Only the wish for the current time is recorded; no clock is read here and event_time
            // stays 0.
            if (positional[1] == "now") {
                options.event_time_now = true;
            } else {
                options.event_time = parse_unsigned("event TIME", positional[1], 0, UINT64_MAX);
            }
            options.event_code =
                static_cast<unsigned>(parse_unsigned("event CODE", positional[2], 0, 255));
            options.card_uid = positional[3];
            break;
        case Command::get:
            expect(1, "get PATH");
            if (!positional[1].starts_with('/')) {
                throw UsageError(
                    fmt::format("get PATH must start with '/', not '{}'", positional[1]));
            }
            options.path = positional[1];
            break;
        case Command::load:
            expect(0, "load [load options]");
            break;
    }
}

// Refuses options that contradict each other. The given set is needed because the stored values do
// not show what was typed: after "--http1 --http2" only the last protocol is left, and "--dcus 1"
// looks the same as the default.
void check_combinations(const Options& options, const std::set<std::string_view>& given) {
    // The two tests differ exactly when one of the pair is set and the other is not.
    if (options.cert_file.empty() != options.key_file.empty()) {
        throw UsageError("--cert and --key go together");
    }
    if (options.insecure && !options.ca_file.empty()) {
        throw UsageError("--insecure skips the server check; it cannot go with --ca");
    }
    // The word cn is let through because it stands for an address found in the certificate.
    // Everything else must parse as an IPv4 or IPv6 address. The error_code form of make_address
    // is used so that a bad one ends as a UsageError and not as a Boost exception.
    if (!options.source.empty() && options.source != "cn") {
        boost::system::error_code error;
        boost::asio::ip::make_address(options.source, error);
        if (error) {
            throw UsageError(
                fmt::format("--source needs an IP address or cn, not '{}'", options.source));
        }
    }
    if (given.contains("--http1") && given.contains("--http2")) {
        throw UsageError("--http1 and --http2 exclude each other");
    }
    // The set is sorted, so with several misplaced options the first in name order is reported:
    // "--dcus 2 --card-uid X heartbeat" names --card-uid. The checks after the return concern load
    // mode alone.
    if (options.command != Command::load) {
        for (std::string_view name : given) {
            if (load_only.contains(name)) {
                throw UsageError(fmt::format("{} applies to the load command only", name));
            }
        }
        return;
    }
    const LoadOptions& load = options.load;
    // A key pattern without a certificate pattern does not count here; the pairing check below
    // refuses it.
    bool per_dcu = !load.cert_dir.empty() || !load.cert_pattern.empty();
    if (!load.cert_dir.empty() && !load.cert_pattern.empty()) {
        throw UsageError("--cert-dir and --cert-pattern exclude each other");
    }
    if (per_dcu && !options.cert_file.empty()) {
        throw UsageError(
            "--cert/--key name one certificate for all DCUs; with --cert-dir or "
            "--cert-pattern each DCU has its own");
    }
    // This also refuses --cert-dir together with --key-pattern, since the certificate pattern is
    // then empty while the key pattern is not.
    if (load.cert_pattern.empty() != load.key_pattern.empty()) {
        throw UsageError("--cert-pattern and --key-pattern go together");
    }
    // The pairing check above has made sure that both patterns are set if one is. Without {n}
    // every DCU would be given the same file.
    if (!load.cert_pattern.empty() && (load.cert_pattern.find("{n}") == std::string::npos ||
                                       load.key_pattern.find("{n}") == std::string::npos)) {
        throw UsageError("--cert-pattern and --key-pattern must contain {n}, the DCU number");
    }
    if (load.streams_per_connection > 1 && load.new_connection_per_request) {
        throw UsageError(
            "--streams above 1 cannot go with --new-connection-per-request, which "
            "carries one request per connection");
    }
    // HTTP/1.1 is the default, so "--streams 4" on its own is refused until --http2 is added.
    if (load.streams_per_connection > 1 && options.protocol != Protocol::http2) {
        throw UsageError("--streams above 1 needs --http2 (HTTP/1.1 sends one request at a time)");
    }
}

}  // namespace

// Help returns at once, before the command and the combinations are checked. Errors to its left
// still count: "--bogus --help" throws, while "--help --bogus" gives the help. An argument list
// without a command is an error.
Options parse_options(const std::vector<std::string>& args) {
    Options options;
    std::vector<std::string> positional;
    // Holds the views stored in the static option tables, whose characters are string literals,
    // and not views into args.
    std::set<std::string_view> given;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" counts as a positional word. In "--json -" it does not get here, because the
        // option has already consumed it as its value.
        if (options_ended || !arg.starts_with('-') || arg == "-") {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        std::string_view name = arg;
        std::optional<std::string> inline_value;
        // Splits at the first '=' so that the value may contain more of them:
        // "--mix=heartbeat=8,card=1" gives the name --mix and the value "heartbeat=8,card=1".
        // Short options are not split, so "-h=x" ends as an unknown option.
        if (std::size_t eq = arg.find('='); eq != std::string::npos && arg.starts_with("--")) {
            name = std::string_view(arg).substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }
        if (auto flag = flag_options.find(name); flag != flag_options.end()) {
            if (inline_value) {
                throw UsageError(fmt::format("{} takes no value", name));
            }
            given.insert(*flag);
            if (name == "--help" || name == "-h") {
                options.command = Command::help;
                return options;
            }
            if (name == "--insecure") {
                options.insecure = true;
            } else if (name == "--http1") {
                options.protocol = Protocol::http1;
            } else if (name == "--http2") {
                options.protocol = Protocol::http2;
            } else if (name == "--new-connection-per-request") {
                options.load.new_connection_per_request = true;
            }
            continue;
        }
        auto known = value_options.find(name);
        if (known == value_options.end()) {
            throw UsageError(fmt::format("unknown option '{}'", name));
        }
        std::string value;
        // The next argument is taken as it stands, even with a leading dash, which is what lets
        // "--json -" work. Advancing i keeps the loop from reading it again as an option or a
        // command.
        if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            throw UsageError(fmt::format("{} needs a value", name));
        }
        given.insert(*known);
        apply(options, *known, value);
    }
    if (positional.empty()) {
        throw UsageError("no command given (heartbeat, card, event, get, load)");
    }
    // The order matters: check_arguments and check_combinations both read options.command.
    options.command = parse_command(positional[0]);
    check_arguments(options, positional);
    check_combinations(options, given);
    return options;
}

// The text contains braces, such as {n}, so it must be printed as an argument to a "{}" format, as
// main does, and not as the format string. Defaults and limits are written out by hand, so a
// change in LoadOptions, Options or apply() has to be repeated here. The raw literal ends at the
// first closing parenthesis followed by a double quote.
std::string usage_text() {
    return R"(Usage: ostiar-dcu [options] COMMAND [arguments]

Acts as one or many DCUs (door control units) towards an ostiar service: single requests for
commissioning, and a load generator for benchmarks.

Commands:
  heartbeat               GET /heartbeat; prints the reply and the server time it carries
                          (hexadecimal Unix time decoded to UTC, and its offset from the local
                          clock in whole seconds)
  card UID                GET /card_auth_req?card_uid=UID; prints granted (with the door
                          timeout) or denied
  event TIME|now CODE UID GET /event?time=TIME&event=CODE&card_uid=UID; "now" is the current
                          Unix time; CODE is 0 to 255
  get PATH                GET PATH as it stands (query included), e.g. get /
  load                    simulate many DCUs for a while and report throughput, errors and
                          latency (see load options)

Connection options (all commands):
  --server HOST:PORT      service address (default 127.0.0.1:443; IPv6 as [ADDR]:PORT)
  --server-name NAME      name or IP address expected in the server certificate (default HOST)
  --ca FILE               CA certificate(s) that the server certificate must chain to (PEM);
                          without it the system's trusted CAs are used
  --insecure              do not verify the server certificate
  --cert FILE --key FILE  client certificate (chain) and private key, PEM; the certificate's
                          common name is id@IPv4, and the service checks that the connection comes
                          from that address
  --source ADDR|cn        connect from this local address; "cn" takes the address from each
                          client certificate's common name (on loopback any 127.x.y.z works)
  --http1                 HTTP/1.1 (ALPN http/1.1), the default
  --http2                 HTTP/2 (ALPN h2)
  --timeout MS            limit for connect, TLS handshake and response together (default 5000)
  -h, --help              this text

Load options:
  --dcus N                number of simulated DCUs (default 1)
  --duration SECONDS      run time, at most 3600 (default 10); the run stops by itself
  --requests TOTAL        stop earlier, after TOTAL requests
  --connections-per-dcu K connections of each DCU (default 1)
  --streams S             HTTP/2 requests in flight per connection, multiplexed (default 1)
  --new-connection-per-request
                          open a new TCP and TLS connection for every request and close it after
                          the response, instead of keeping connections alive
  --mix KIND=W,...        weights of heartbeat, card and event requests
                          (default heartbeat=8,card=1,event=1)
  --rate R                total requests per second of all DCUs together (default: as fast as the
                          responses come, one request in flight per connection and stream)
  --cert-dir DIR          one certificate per DCU: DIR/<name>/cert.pem and DIR/<name>/key.pem,
                          the first N subdirectories in name order
  --cert-pattern P --key-pattern P
                          one certificate per DCU, {n} in P replaced by the DCU number 1..N
                          (without these, all DCUs use --cert and --key)
  --card-uid UID          card UID of card requests and events (default 04AABBCCDDEEFF)
  --event-code CODE       event code of events (default 1)
  --threads T             event loop threads (default 1)
  --json FILE             also write the report as JSON to FILE; with "-" the JSON goes to
                          standard output and the table to standard error

Load report: requests and requests per second; errors by kind (connect, tls, timeout, closed,
protocol, http status by code, body); latency p50, p90, p99 and max in milliseconds, from writing
the request to the complete response (with --new-connection-per-request it includes the TCP
connect and the TLS handshake, which are also reported on their own); the tool's own CPU time
(user and system, getrusage) in total and per request. JSON fields: protocol, mode, dcus,
connections_per_dcu, streams_per_connection, threads, duration_s, elapsed_s, rate_limit,
requests, ok, requests_per_second, by_kind, errors{total, connect, tls, timeout, closed,
protocol, body, http_status{CODE: count}}, first_errors, latency_ms{p50, p90, p99, max, mean},
connections{established, handshake_ms{p50, p90, p99, max, mean}}, cpu{user_s, system_s, total_s,
per_request_us}.

Exit status: 0 when the request (every request, in load mode) was answered with status 200 and
the expected body; 1 otherwise, also for connection and TLS failures; 2 for usage errors.
)";
}

}  // namespace ostiar::dcusim
