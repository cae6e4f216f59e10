#include "core/syslog_batch_sender.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace ostiar::core {

namespace {

// The kernel takes at most this many messages or pieces per call.
constexpr std::size_t kMaxPerCall = UIO_MAXIOV;
constexpr std::size_t kMinWindow = 16;
constexpr int kFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

constexpr char kNul = '\0';

iovec piece(const char* data, std::size_t size) {
    return {const_cast<char*>(data), size};
}

}  // namespace

SyslogSendOutcome SyslogBatchSender::send(const SyslogConnection& connection,
                                          const LogLineBatch& batch, std::size_t first,
                                          std::size_t offset) {
    if (!connection.is_open()) {
        return {0, offset, ENOTCONN};
    }
    if (first >= batch.size()) {
        return {0, offset, 0};
    }
    if (connection.transport() == SyslogTransport::datagram) {
        return send_datagrams(connection.fd(), batch, first);
    }
    return send_stream(connection.fd(), batch, first, offset);
}

SyslogSendOutcome SyslogBatchSender::send_datagrams(int fd, const LogLineBatch& batch,
                                                    std::size_t first) {
    // Only about as many messages as the socket took last time are set up: a daemon's full queue
    // takes a few per call, and setting up a thousand for each of those calls would cost more
    // than the sending.
    const std::size_t count = std::min(batch.size() - first, window_);
    pieces_.resize(count);
    messages_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view line = batch.line(first + i);
        pieces_[i] = piece(line.data(), line.size());
        messages_[i] = {};
        messages_[i].msg_hdr.msg_iov = &pieces_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(fd, messages_.data(), static_cast<unsigned>(count), kFlags);
    if (sent < 0) {
        window_ = kMinWindow;
        return {0, 0, errno};
    }
    const auto took = static_cast<std::size_t>(sent);
    window_ = took == count ? std::min(window_ * 2, kMaxPerCall)
                            : std::clamp(took * 2, kMinWindow, kMaxPerCall);
    // A failure after the first message shows up as the first one of the next call.
    return {static_cast<std::size_t>(sent), 0, 0};
}

SyslogSendOutcome SyslogBatchSender::send_stream(int fd, const LogLineBatch& batch,
                                                 std::size_t first, std::size_t offset) {
    pieces_.clear();
    for (std::size_t i = first; i < batch.size() && pieces_.size() + 2 <= kMaxPerCall; ++i) {
        const std::string_view line = batch.line(i);
        const std::size_t skip = i == first ? offset : 0;
        if (skip < line.size()) {
            pieces_.push_back(piece(line.data() + skip, line.size() - skip));
        }
        pieces_.push_back(piece(&kNul, 1));
    }
    msghdr message{};
    message.msg_iov = pieces_.data();
    message.msg_iovlen = pieces_.size();
    const ssize_t sent = ::sendmsg(fd, &message, kFlags);
    if (sent < 0) {
        return {0, offset, errno};
    }
    if (sent == 0) {
        return {0, offset, EIO};  // a stream that takes nothing would never take the rest
    }
    // Walk the framed lines that went out; the last one may have gone only in part.
    SyslogSendOutcome outcome{0, offset, 0};
    auto left = static_cast<std::size_t>(sent);
    for (std::size_t i = first; left > 0; ++i) {
        const std::size_t framed = batch.line(i).size() + 1 - outcome.offset;
        if (left < framed) {
            outcome.offset += left;
            break;
        }
        left -= framed;
        outcome.offset = 0;
        ++outcome.lines;
    }
    return outcome;
}

}  // namespace ostiar::core
