#include "options.hpp"

#include <charconv>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

namespace ostiar::dcusim {

namespace {

const std::set<std::string_view> value_options = {
    "--server", "--server-name", "--ca", "--cert", "--key", "--source", "--timeout", "--session"};
const std::set<std::string_view> flag_options = {"--help", "-h", "--insecure", "--http1",
                                                 "--http2"};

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

void apply(Options& options, std::string_view name, const std::string& value) {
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
    } else if (name == "--session") {
        options.session_file = value;
    } else if (name == "--timeout") {
        options.timeout_ms = static_cast<unsigned>(parse_unsigned(name, value, 1, 3'600'000));
    }
}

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
    throw UsageError(fmt::format("unknown command '{}' (heartbeat, card, event, get)", word));
}

void check_arguments(Options& options, const std::vector<std::string>& positional) {
    auto expect = [&](std::size_t count, std::string_view form) {
        if (positional.size() != count + 1) {
            throw UsageError(fmt::format("usage: ostiar-dcu [options] {}", form));
        }
    };
    switch (options.command) {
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
    }
}

void check_combinations(const Options& options, const std::set<std::string_view>& given) {
    if (options.cert_file.empty() != options.key_file.empty()) {
        throw UsageError("--cert and --key go together");
    }
    if (options.insecure && !options.ca_file.empty()) {
        throw UsageError("--insecure skips the server check; it cannot go with --ca");
    }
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
}

}  // namespace

Options parse_options(const std::vector<std::string>& args) {
    Options options;
    std::vector<std::string> positional;
    std::set<std::string_view> given;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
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
            }
            continue;
        }
        auto known = value_options.find(name);
        if (known == value_options.end()) {
            throw UsageError(fmt::format("unknown option '{}'", name));
        }
        std::string value;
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
        throw UsageError("no command given (heartbeat, card, event, get)");
    }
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

Acts as a DCU (door control unit) towards an ostiar service: single requests for commissioning.

Commands:
  heartbeat               GET /heartbeat; prints the reply and the server time it carries
                          (hexadecimal Unix time decoded to UTC, and its offset from the local
                          clock in whole seconds)
  card UID                GET /card_auth_req?card_uid=UID; prints granted (with the door
                          timeout) or denied
  event TIME|now CODE UID GET /event?time=TIME&event=CODE&card_uid=UID; "now" is the current
                          Unix time; CODE is 0 to 255
  get PATH                GET PATH as it stands (query included), e.g. get /

Connection options:
  --server HOST:PORT      service address (default 127.0.0.1:443; IPv6 as [ADDR]:PORT)
  --server-name NAME      name or IP address expected in the server certificate (default HOST)
  --ca FILE               CA certificate(s) that the server certificate must chain to (PEM);
                          without it the system's trusted CAs are used
  --insecure              do not verify the server certificate
  --cert FILE --key FILE  client certificate (chain) and private key, PEM; the certificate's
                          common name is id@IPv4, and the service checks that the connection comes
                          from that address
  --source ADDR|cn        connect from this local address; "cn" takes the address from the
                          client certificate's common name (on loopback any 127.x.y.z works)
  --http1                 HTTP/1.1 (ALPN http/1.1), the default
  --http2                 HTTP/2 (ALPN h2)
  --timeout MS            limit for connect, TLS handshake and response together (default 5000)
  --session FILE          offer the TLS session kept in FILE (when it holds one) to resume it,
                          and keep the session of this connection there, as a DCU keeps its
                          session across reconnects
  -h, --help              this text

Exit status: 0 when the request was answered with status 200 and the expected body; 1 otherwise,
also for connection and TLS failures; 2 for usage errors.
)";
}

}  // namespace ostiar::dcusim
