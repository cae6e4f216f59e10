/*
 * Sends one HTTP/1.1 request over a Unix stream socket and turns the reply into status code,
 * status line and body. ask builds the request text, exchange_over_socket carries it and reads
 * until the peer closes, and ask then splits the raw bytes and checks the body against
 * content_length. fetch sits on top and accepts nothing but status 200. Failures detected along
 * the way go through fail, which throws Unreachable with the socket path in the message. Each call
 * opens its own connection, so no state is kept between calls.
 */
#include "status_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace ostiar::status {

namespace {

constexpr std::size_t max_answer = 16 << 20;  // far more than any status document
constexpr int time_limit_seconds = 10;

[[noreturn]] void fail(const std::string& socket_path, std::string_view what) {
    throw Unreachable(fmt::format("cannot ask ostiar at {}: {}", socket_path, what));
}

// Owns the descriptor, so it is closed on normal return and also when fail throws halfway through
// an exchange. Copying is deleted because two owners would close the same descriptor twice.
class Socket {
  public:
    Socket() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

std::string exchange_over_socket(const std::string& socket_path, const std::string& request) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too: the zeroed address must keep at least one null
    // byte after the memcpy.
    if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path) {
        fail(socket_path, "not a usable socket path");
    }
    std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
    Socket socket;
    if (socket.get() < 0) {
        fail(socket_path, std::strerror(errno));
    }
    const timeval limit{time_limit_seconds, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail(socket_path, std::strerror(errno));
    }
    // send may take only part of the request, so the loop advances by what was accepted.
    // MSG_NOSIGNAL turns a peer that has gone away into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n =
            ::send(socket.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(socket_path, std::strerror(errno));
        }
        sent += static_cast<std::size_t>(n);
    }
    // The service closes the connection after its answer.
    std::string answer;
    char buffer[16 * 1024];
    while (true) {
        const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // EAGAIN on this blocking socket means SO_RCVTIMEO ran out.
            fail(socket_path, errno == EAGAIN ? "no answer in time" : std::strerror(errno));
        }
        answer.append(buffer, static_cast<std::size_t>(n));
        // Checked after the append, so the string can pass the limit by at most one buffer before
        // the exchange is given up.
        if (answer.size() > max_answer) {
            fail(socket_path, "the answer is too large");
        }
    }
    return answer;
}

// The Content-Length of a response head, when it has one.
std::optional<std::size_t> content_length(std::string_view head) {
    constexpr std::string_view name = "content-length:";
    for (std::size_t start = head.find("\r\n"); start != std::string_view::npos;) {
        start += 2;
        // The last header line has no CRLF after it, as the head was cut before the blank line;
        // min turns npos into the end of the head.
        const std::size_t end = std::min(head.find("\r\n", start), head.size());
        std::string_view line = head.substr(start, end - start);
        if (line.size() > name.size() &&
            std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return a == std::tolower(static_cast<unsigned char>(b));
            })) {
            line.remove_prefix(name.size());
            // With only blanks after the colon, min clamps npos to the line's size, leaving an
            // empty range that from_chars rejects, hence nullopt.
            line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
            std::size_t value = 0;
            if (std::from_chars(line.data(), line.data() + line.size(), value).ec == std::errc()) {
                return value;
            }
            return std::nullopt;
        }
        start = end < head.size() ? end : std::string_view::npos;
    }
    return std::nullopt;
}

}  // namespace

Answer ask(const std::string& socket_path, std::string_view method, std::string_view target) {
    const std::string answer = exchange_over_socket(
        socket_path, fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n{}\r\n",
                                 method, target, method == "POST" ? "Content-Length: 0\r\n" : ""));
    const auto head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos) {
        fail(socket_path, "the answer is incomplete");
    }
    const std::string_view head(answer.data(), head_end);
    // "HTTP/1.1 200 OK"
    const auto space = head.find(' ');
    // Stays 0 when no number follows the first space, which fetch rejects like any other status
    // but 200. For "HTTP/1.1 404 Not Found" parsing stops at the second space and gives 404.
    unsigned status = 0;
    if (space != std::string_view::npos) {
        std::from_chars(head.data() + space + 1, head.data() + head.size(), status);
    }
    std::string body = answer.substr(head_end + 4);
    // A close also ends an answer that was cut short, so a declared length must match exactly: 500
    // announced and 300 received throws. Without a usable length the body is taken as it came.
    if (const auto length = content_length(head); length && *length != body.size()) {
        fail(socket_path, "the answer is incomplete");
    }
    return {status, std::string(head.substr(0, head.find("\r\n"))), std::move(body)};
}

std::string fetch(const std::string& socket_path, std::string_view target) {
    Answer answer = ask(socket_path, "GET", target);
    if (answer.status != 200) {
        fail(socket_path, fmt::format("it answered {} to GET {}", answer.status_line, target));
    }
    return std::move(answer.body);
}

}  // namespace ostiar::status
