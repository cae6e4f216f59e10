// The local socket to the host's system log daemon: how it is found and connected.
#pragma once

#include <string>

namespace ostiar::core {

enum class SyslogTransport { datagram, stream };

// Owns one connected socket and closes it when destroyed; move-only.
class SyslogConnection {
  public:
    SyslogConnection() = default;
    SyslogConnection(int fd, SyslogTransport transport) : fd_(fd), transport_(transport) {}
    SyslogConnection(SyslogConnection&& other) noexcept;
    SyslogConnection& operator=(SyslogConnection&& other) noexcept;
    SyslogConnection(const SyslogConnection&) = delete;
    SyslogConnection& operator=(const SyslogConnection&) = delete;
    ~SyslogConnection();

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    SyslogTransport transport() const { return transport_; }
    void close();

  private:
    int fd_ = -1;
    SyslogTransport transport_ = SyslogTransport::datagram;
};

// Where the daemon listens: `fallback` is tried only when `primary` does not exist.
struct SyslogPaths {
    std::string primary;
    std::string fallback;
};

struct SyslogConnectResult {
    SyslogConnection connection;  // open on success
    int error = 0;                // errno of the final failure, 0 on success
};

// A datagram connection to the primary path, a stream connection when the socket there is a
// stream socket (EPROTOTYPE), the same at the fallback path when the primary is missing (ENOENT).
// Any other failure is final.
SyslogConnectResult connect_syslog(const SyslogPaths& paths);

// As connect_syslog, but a failure throws FatalError("could not connect to syslog: <cause>").
SyslogConnection connect_syslog_or_throw(const SyslogPaths& paths);

// The daemon went away or was restarted: a fresh connection may succeed where this one failed.
bool is_lost_connection_error(int error_number);

}  // namespace ostiar::core
