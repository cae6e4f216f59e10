/*
 * Runs one request from start to end on the calling thread and explains the outcome. run_single
 * turns the options into a prepared request and a connection configuration, sends the exchange and
 * blocks in the event loop until it completes or a timer expires it. It then prints the
 * connection, the request and the response, and passes heartbeat and card bodies to their
 * decoders. Exit status 0 needs an exchange without failure, status 200 and, for those two
 * commands, a body that decodes.
 */
#include "single_request.hpp"

#include <charconv>
#include <chrono>
#include <ctime>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>

#include "client_connection.hpp"
#include "endpoint.hpp"
#include "exchange.hpp"
#include "requests.hpp"

namespace ostiar::dcusim {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Each request is prepared with close set, as the connection carries just this one.
std::unique_ptr<PreparedRequest> request_of(const Options& options) {
    std::string authority = authority_of(options);
    switch (options.command) {
        case Command::heartbeat:
            return prepare_request(RequestKind::heartbeat, heartbeat_target(), authority, true);
        case Command::card:
            return prepare_request(RequestKind::card, card_target(options.card_uid), authority,
                                   true);
        case Command::event: {
            // With event_time_now the clock is read here, once, before the connection exists, so
            // the event carries this second even if connecting takes longer.
            std::uint64_t time = options.event_time_now
                                     ? static_cast<std::uint64_t>(
                                           std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count())
                                     : options.event_time;
            return prepare_request(RequestKind::event,
                                   event_target(time, options.event_code, options.card_uid),
                                   authority, true);
        }
        default:
            // The path of a raw GET goes out as given, without the escaping that a card UID gets,
            // so it must already be a valid request target.
            return prepare_request(RequestKind::get, options.path, authority, true);
    }
}

void print_response(const Exchange& exchange, Protocol protocol) {
    // HTTP/2 has no reason phrase, so only the HTTP/1.1 line prints one.
    if (protocol == Protocol::http2) {
        fmt::print("HTTP/2 {}\n", exchange.status);
    } else {
        fmt::print("HTTP/1.1 {} {}\n", exchange.status, exchange.reason);
    }
    for (const Header& header : *exchange.headers) {
        fmt::print("{}: {}\n", header.name, header.value);
    }
    // A line end is added just when a non-empty body lacks one, so later output starts on a fresh
    // line.
    fmt::print("\n{}{}", exchange.body,
               exchange.body.empty() || exchange.body.back() == '\n' ? "" : "\n");
}

// Explains a heartbeat reply; false when it cannot be read.
bool explain_heartbeat(const Exchange& exchange) {
    std::optional<long long> server = heartbeat_time(exchange.body);
    if (!server) {
        fmt::print(stderr, "cannot decode the unix_timestamp of the reply\n");
        return false;
    }
    auto local = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    // The offset is positive when the server is ahead: server 1000 and local 1003 print -3 s. The
    // time the reply took to arrive is not taken out.
    fmt::print("server time: {} (local clock {}, offset {:+} s; the server sends whole seconds)\n",
               utc_text(*server), utc_text(local), *server - local);
    return true;
}

bool explain_card(const Exchange& exchange) {
    boost::system::error_code error;
    json::value reply = json::parse(exchange.body, error);
    // A parse error, a reply that is no object and a missing key all end as null pointers, so the
    // one check below covers them.
    const json::object* object = error ? nullptr : reply.if_object();
    const json::value* cmd = object != nullptr ? object->if_contains("cmd") : nullptr;
    const json::value* timeout = object != nullptr ? object->if_contains("timeout") : nullptr;
    // timeout must be present whatever cmd says, but its type matters only for "granted": if it is
    // no number there, the verdict is printed without the seconds.
    if (cmd == nullptr || !cmd->is_string() || timeout == nullptr) {
        fmt::print(stderr, "cannot decode the card reply\n");
        return false;
    }
    if (cmd->as_string() == "granted" && timeout->is_number()) {
        fmt::print("card granted, door timeout {} s\n", json::value_to<long long>(*timeout));
    } else {
        fmt::print("card {}\n", std::string_view(cmd->as_string()));
    }
    return true;
}

}  // namespace

std::optional<long long> heartbeat_time(std::string_view body) {
    boost::system::error_code error;
    json::value reply = json::parse(body, error);
    if (error || !reply.is_object()) {
        return std::nullopt;
    }
    const json::value* stamp = reply.as_object().if_contains("unix_timestamp");
    if (stamp == nullptr || !stamp->is_string()) {
        return std::nullopt;
    }
    std::string_view text = stamp->as_string();
    // The size test refuses a bare "0x" with no digits.
    if (!text.starts_with("0x") || text.size() < 3) {
        return std::nullopt;
    }
    long long value = 0;
    // from_chars takes no 0x prefix, hence the + 2. It accepts a minus sign and stops at the first
    // character that is no hex digit, so the check below also refuses "0x-5" and "0x3Cz", while
    // "0x3C" gives 60. A value too large for long long sets ec.
    auto [ptr, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
    if (ec != std::errc{} || ptr != text.data() + text.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

std::string utc_text(long long unix_seconds) {
    auto time = static_cast<std::time_t>(unix_seconds);
    std::tm parts{};
    // gmtime_r fails when the year does not fit std::tm. A reply can carry such a number, so it is
    // printed as it came instead of as a date.
    if (gmtime_r(&time, &parts) == nullptr) {
        return fmt::format("{} (out of range)", unix_seconds);
    }
    char text[64];
    std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return std::string(text, size);
}

int run_single(const Options& options) {
    TlsSettings settings{options.ca_file, options.insecure, options.protocol};
    auto context = make_client_context(settings, options.cert_file, options.key_file);
    auto request = request_of(options);

    // One thread runs the loop, so the callbacks below can change the locals of this function
    // without a lock.
    asio::io_context io(1);
    ConnectionConfig config;
    config.server = resolve_server(options);
    config.source = source_address(options, options.cert_file);
    // A bare pointer: context must outlive the connection, and does, being declared before it. The
    // same holds for request and headers, which the exchange points to.
    config.tls = context.get();
    config.server_check = server_check_of(options);
    config.protocol = options.protocol;
    config.close_after_response = true;
    config.timeout_ms = options.timeout_ms;
    config.keep_tls_info = true;
    if (!options.session_file.empty()) {
        config.session = read_session(options.session_file);
    }

    std::vector<Header> headers;
    Exchange exchange;
    exchange.request = request.get();
    exchange.headers = &headers;
    exchange.body_limit = 1024 * 1024;
    asio::steady_timer timer(io);
    bool done = false;
    Clock::time_point finished{};
    Clock::duration handshake{};
    // The completion callback cancels the timer; otherwise io.run() would keep waiting for the
    // deadline with the response already there.
    ClientConnection connection(
        io, config,
        [&](Exchange&) {
            done = true;
            finished = Clock::now();
            timer.cancel();
        },
        [&](Clock::duration took) { handshake = took; });

    // Taken after the setup above, so the time spent there does not count against the timeout.
    exchange.issued = Clock::now();
    exchange.deadline = exchange.issued + std::chrono::milliseconds(options.timeout_ms);
    timer.expires_at(exchange.deadline);
    timer.async_wait([&](const boost::system::error_code& error) {
        // A cancelled wait arrives here with an error. The done flag covers the other case: the
        // timer had already fired and its handler was queued when the exchange completed, too late
        // for the cancel.
        if (!error && !done) {
            connection.expire(Clock::now());
        }
    });
    connection.send(exchange);
    io.run();

    if (exchange.failure != Failure::none) {
        fmt::print(stderr, "{}\n", exchange.message);
        return 1;
    }
    const TlsInfo& tls = connection.last_tls_info();
    // The session is kept after any exchange without failure, whatever its HTTP status. If it
    // cannot be written, that is only a warning and leaves the exit status alone.
    if (!options.session_file.empty() && connection.session() != nullptr &&
        !write_session(options.session_file, connection.session())) {
        fmt::print(stderr, "ostiar-dcu: cannot keep the TLS session in {}\n", options.session_file);
    }
    CertIdentity identity;
    if (!options.cert_file.empty()) {
        identity = read_cert_identity(options.cert_file);
    }
    fmt::print("connection: {}:{}, {} {}, ALPN {}, client certificate {}, handshake {:.1f} ms{}\n",
               config.server.address().to_string(), config.server.port(), tls.version, tls.cipher,
               tls.alpn.empty() ? "none" : tls.alpn,
               options.cert_file.empty() ? "none" : "CN " + identity.common_name,
               std::chrono::duration<double, std::milli>(handshake).count(),
               tls.resumed ? ", session resumed" : "");
    fmt::print("request: GET {} ({:.1f} ms)\n", request->target,
               std::chrono::duration<double, std::milli>(finished - exchange.sent).count());
    print_response(exchange, options.protocol);
    // The response is already printed, so a status other than 200 ends here without an attempt to
    // decode the body.
    if (exchange.status != 200) {
        return 1;
    }
    if (options.command == Command::heartbeat) {
        return explain_heartbeat(exchange) ? 0 : 1;
    }
    if (options.command == Command::card) {
        return explain_card(exchange) ? 0 : 1;
    }
    return 0;
}

}  // namespace ostiar::dcusim
