// Sockets standing in for the system log daemon in the unit tests: a temporary directory for
// their paths, datagram and stream sockets bound there, and readers for the lines they receive.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ostiar::testing {

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

  private:
    int fd_;
};

class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ostiar-syslog-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string at(const char* name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

inline void set_receive_timeout(int fd) {
    timeval timeout{};
    timeout.tv_sec = 2;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)), 0);
}

// A socket of `type` bound at `path`; stream sockets listen unless `listen` is false.
inline Fd bind_socket(const std::string& path, int type, bool listen = true) {
    Fd fd(::socket(AF_UNIX, type, 0));
    EXPECT_GE(fd.get(), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0)
        << std::strerror(errno);
    if (type == SOCK_STREAM && listen) {
        EXPECT_EQ(::listen(fd.get(), 8), 0);
    }
    set_receive_timeout(fd.get());
    return fd;
}

inline Fd accept_connection(const Fd& listener) {
    Fd connection(::accept(listener.get(), nullptr, nullptr));
    EXPECT_GE(connection.get(), 0) << "no connection within the timeout";
    if (connection.get() >= 0) {
        set_receive_timeout(connection.get());
    }
    return connection;
}

// The next datagram, or nothing after the receive timeout.
inline std::optional<std::string> receive_datagram(const Fd& fd) {
    std::string buffer(65536, '\0');
    const ssize_t size = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (size < 0) {
        return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(size));
    return buffer;
}

// Up to `count` datagrams, fewer when the receive timeout passes first.
inline std::vector<std::string> receive_datagrams(const Fd& fd, std::size_t count) {
    std::vector<std::string> lines;
    while (lines.size() < count) {
        std::optional<std::string> line = receive_datagram(fd);
        if (!line) {
            break;
        }
        lines.push_back(std::move(*line));
    }
    return lines;
}

// True when nothing is waiting to be read or accepted.
inline bool nothing_pending(const Fd& fd) {
    pollfd entry{fd.get(), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
}

// How many datagrams of `size` bytes the daemon's socket `receiver`, bound at `path`, holds before
// a sender would block. The host decides: its queue length (net.unix.max_dgram_qlen: 10 on a bare
// host, 512 under systemd) or a sender's buffer, whichever is reached first. A test that must stall
// the writer sends more lines than this. What the probe sent is read back, so the socket is empty.
inline std::size_t datagrams_until_full(const Fd& receiver, const std::string& path,
                                        std::size_t size) {
    Fd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    EXPECT_GE(probe.get(), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
              0)
        << std::strerror(errno);
    const std::string datagram(size, 'p');
    constexpr std::size_t kBound = 1 << 20;  // far above any host's queue
    std::size_t held = 0;
    while (held < kBound && ::send(probe.get(), datagram.data(), datagram.size(), 0) >= 0) {
        ++held;
    }
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    EXPECT_EQ(receive_datagrams(receiver, held).size(), held);
    EXPECT_TRUE(nothing_pending(receiver));
    return held;
}

// Reads a stream until `count` NUL-terminated lines have come; fewer when the peer stops sending.
inline std::vector<std::string> receive_stream_lines(const Fd& fd, std::size_t count) {
    std::vector<std::string> lines;
    std::string pending;
    char chunk[4096];
    while (lines.size() < count) {
        const ssize_t size = ::recv(fd.get(), chunk, sizeof(chunk), 0);
        if (size <= 0) {
            break;
        }
        pending.append(chunk, static_cast<std::size_t>(size));
        std::size_t end = 0;
        while ((end = pending.find('\0')) != std::string::npos) {
            lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    EXPECT_TRUE(pending.empty()) << "unterminated bytes: " << pending;
    return lines;
}

}  // namespace ostiar::testing
