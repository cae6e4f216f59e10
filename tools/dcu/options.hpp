// The command line of ostiar-dcu: the connection options, one command and its arguments.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostiar::dcusim {

// A command line that cannot be run as given; the tool exits with status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class Protocol : std::uint8_t { http1, http2 };
enum class Command : std::uint8_t { help, heartbeat, card, event, get };

struct Options {
    Command command = Command::help;
    std::string host = "127.0.0.1";
    std::uint16_t port = 443;
    std::string server_name;  // name or address checked in the server certificate; host if empty
    std::string ca_file;
    bool insecure = false;
    std::string cert_file;
    std::string key_file;
    std::string source;  // local address to connect from; "cn" takes it from the certificate
    Protocol protocol = Protocol::http1;
    unsigned timeout_ms = 5000;
    std::string session_file;  // empty: no session kept between runs

    // heartbeat has none; card UID; event TIME CODE UID; get PATH.
    std::string card_uid;
    std::uint64_t event_time = 0;
    bool event_time_now = false;
    unsigned event_code = 0;
    std::string path;
};

// Throws UsageError.
Options parse_options(const std::vector<std::string>& args);

std::string usage_text();

}  // namespace ostiar::dcusim
