// The command line of ostiar-dcu: common connection options, one command, its arguments and the
// options of load mode.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "requests.hpp"

namespace ostiar::dcusim {

// A command line that cannot be run as given; the tool exits with status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class Protocol : std::uint8_t { http1, http2 };
enum class Command : std::uint8_t { help, heartbeat, card, event, get, load };

inline constexpr double max_duration_seconds = 3600.0;

struct LoadOptions {
    unsigned dcus = 1;
    double duration_seconds = 10.0;
    unsigned connections_per_dcu = 1;
    unsigned streams_per_connection = 1;  // HTTP/2 only
    bool new_connection_per_request = false;
    Mix mix;
    std::optional<double> rate;                 // requests per second, all DCUs together
    std::optional<std::uint64_t> max_requests;  // --requests
    std::string cert_dir;                       // DIR/<name>/cert.pem and key.pem
    std::string cert_pattern;                   // "{n}" is the DCU number, from 1
    std::string key_pattern;
    std::optional<std::string> json_path;  // "-" is standard output
    unsigned threads = 1;
    std::string card_uid = "04AABBCCDDEEFF";
    unsigned event_code = 1;
};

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

    // heartbeat has none; card UID; event TIME CODE UID; get PATH.
    std::string card_uid;
    std::uint64_t event_time = 0;
    bool event_time_now = false;
    unsigned event_code = 0;
    std::string path;

    LoadOptions load;
};

// Throws UsageError.
Options parse_options(const std::vector<std::string>& args);

std::string usage_text();

}  // namespace ostiar::dcusim
