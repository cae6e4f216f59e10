// Sends a run of queued lines in as few system calls as the socket allows, without waiting: one
// datagram per line through sendmmsg, or the NUL-terminated lines gathered into one sendmsg on a
// stream.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <vector>

#include "core/log_line_batch.hpp"
#include "core/syslog_connection.hpp"

namespace ostiar::core {

struct SyslogSendOutcome {
    std::size_t lines = 0;   // lines that went out whole
    std::size_t offset = 0;  // stream: bytes of the next line already sent, its NUL counted
    int error = 0;           // errno of the call that stopped short, 0 when none did
};

class SyslogBatchSender {
  public:
    // Sends lines of `batch` from `first` on, `offset` bytes of it being already on the stream;
    // stops at the first call that fails or would block (EAGAIN).
    SyslogSendOutcome send(const SyslogConnection& connection, const LogLineBatch& batch,
                           std::size_t first, std::size_t offset);

  private:
    SyslogSendOutcome send_datagrams(int fd, const LogLineBatch& batch, std::size_t first);
    SyslogSendOutcome send_stream(int fd, const LogLineBatch& batch, std::size_t first,
                                  std::size_t offset);

    std::size_t window_ = 64;  // datagrams set up for the next call
    std::vector<mmsghdr> messages_;
    std::vector<iovec> pieces_;
};

}  // namespace ostiar::core
