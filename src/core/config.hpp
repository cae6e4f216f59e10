// The service's settings, read from ostiar_conf.toml in the working directory at start and at each
// reload (server.reload_on_sighup).
// Each field is filled through its key's entry in core/config_keys.cpp, the one description of
// the file: a field without an entry is never read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/socket_address.hpp"

namespace ostiar::core {

struct ServerConfig {
    std::string ip;
    std::uint16_t port = 0;
    std::uint8_t log_level = 0;
    // SIGHUP reloads the configuration and the TLS files; off, SIGHUP is ignored.
    bool reload_on_sighup = false;
    // A warning line per refused TLS client, at most one a minute per address; off, a refused
    // handshake is only counted and listed by the status.
    bool log_refused_handshakes = false;
};

// Read and validated so that a broken relay section is caught, but mail goes out through the
// host's `mail` command.
struct SmtpConfig {
    std::string fqdn;
    std::uint16_t port = 0;
    std::string auth_type;
    std::string username;
    std::string password;
};

inline constexpr std::string_view default_mail_sender = "ostiar@localhost";

// A time of day on the host's clock, "07:00".
struct DayTime {
    std::uint8_t hour = 0;    // 0 to 23
    std::uint8_t minute = 0;  // 0 to 59

    bool operator==(const DayTime&) const = default;
};

struct GlobalNotificationConfig {
    std::vector<std::string> email;
    std::string sender{default_mail_sender};
    // The notification rules; 0 (or absent) turns each off. See the README's Mail section.
    std::uint32_t group_seconds = 0;  // one mail per window of this length
    std::uint32_t flap_changes = 0;   // this many changes within flap_minutes: flapping
    std::uint32_t flap_minutes = 0;
    std::uint32_t startup_seconds = 0;  // UP changes after the start told by one summary
    std::uint32_t retry_seconds = 60;   // first retry of a refused mail; later ones are multiples
    std::uint32_t remind_hours = 0;     // a DCU still down is mailed again every this many hours
    std::optional<DayTime> summary_at;  // one mail a day at this local time
    // Each notification as JSON on this command's standard input; empty: none.
    std::vector<std::string> webhook_command;
};

struct GlobalDcuConfig {
    std::uint16_t door_timeout = 0;
    std::uint16_t heartbeat_timeout = 0;
};

struct GlobalCardsConfig {
    std::vector<std::string> granted;
};

struct GlobalConfig {
    GlobalNotificationConfig notification;
    GlobalDcuConfig dcu;
    GlobalCardsConfig cards;
};

struct DcuConfig {
    std::string id_string;
    std::optional<std::uint16_t> door_timeout;
    bool notify = true;  // false: served and logged, never mailed

    bool operator==(const DcuConfig&) const = default;
};

// The log threshold: lines below it are not written. Absent, every line is (debug).
enum class LogLevel { error, warning, info, debug };

// The names the configuration takes, in the order of LogLevel.
inline constexpr std::string_view log_level_names[] = {"error", "warning", "info", "debug"};

struct LogConfig {
    LogLevel level = LogLevel::debug;
    // One info line per card decision in a fixed key=value form, for journalctl -g and log
    // shippers; off, a decision leaves only the access line and the debug lines.
    bool decisions = false;
};

// The audit layer's own defaults (audit/audit_settings.hpp), which start-up checks these against.
inline constexpr std::string_view default_audit_database = "/var/lib/ostiar/audit.db";
inline constexpr std::uint32_t default_audit_retention_days = 400;

// The optional audit trail: every decision, event, DCU change, start, stop and reload in a
// database. Without the table there is no trail, no thread and no file.
struct AuditConfig {
    std::string database{default_audit_database};  // relative to the working directory
    std::uint32_t retention_days = default_audit_retention_days;
};

// The optional read-only status socket; without the table there is none.
struct StatusConfig {
    std::string socket;  // a filesystem path
    // A TCP address that answers GET /metrics alone, for a scraper that cannot read the Unix
    // socket; none: no such listener.
    std::optional<SocketAddressV4> metrics_listen;
};

// The handshake's options beyond the TLS files; without the table there is no session
// resumption and the library's key-exchange groups apply.
struct TlsConfig {
    // TLS 1.2 session tickets: a DCU that reconnects resumes, its certificate checked again.
    bool resume_sessions = false;
    // An OpenSSL group list such as "X25519:P-256"; none: the library's defaults.
    std::optional<std::string> groups;
};

// The optional console for the security desk: a read-only HTTPS listener of its own that lets in
// the client certificates of the CA whose common name is listed; without the table there is none.
struct ConsoleConfig {
    SocketAddressV4 listen;
    std::vector<std::string> operators;  // the common names let in
};

// The optional state file: what the service knew of each DCU, kept across restarts; without the
// table every start begins with every DCU NotSeen.
struct StateConfig {
    std::string file;  // a filesystem path, relative to the working directory
};

struct SystemConfig {
    ServerConfig server;
    SmtpConfig smtp;
    GlobalConfig global;
    std::vector<DcuConfig> dcu_list;
    std::optional<StatusConfig> status;
    LogConfig log;
    TlsConfig tls;
    std::optional<AuditConfig> audit;
    std::optional<StateConfig> state;
    std::optional<ConsoleConfig> console;

    // Throws ConfigError when `ip` is not a dotted-decimal IPv4 address.
    SocketAddressV4 get_server_ip() const;
};

// A configuration that cannot be read or understood. what() is the full diagnostic; it never
// carries the value of smtp.password.
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view config_file_name = "ostiar_conf.toml";

// Reads ostiar_conf.toml from the working directory.
SystemConfig load_config_from_file();
SystemConfig load_config_from_path(const std::filesystem::path& path);
SystemConfig parse_config(std::string_view text, std::string_view source_name = config_file_name);

}  // namespace ostiar::core
