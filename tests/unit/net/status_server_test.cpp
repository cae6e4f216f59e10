#include "net/status_server.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace ostiar::net {
namespace {

namespace fs = std::filesystem;

// A status server in a directory of its own whose application answers 200 to any GET.
class StatusReplies : public ::testing::TestWithParam<std::pair<std::string, unsigned>> {
  protected:
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "ostiar-status-XXXXXX").string();
        // The call replaces the X characters in place, so the string holds the real directory name
        // only afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
        server_ =
            std::make_unique<StatusServer>(directory_ / "status.sock", [](const HttpRequest&) {
                return HttpResponse{200, "up", {}};
            });
        server_->start();
    }

    static void TearDownTestSuite() {
        // The server is destroyed before the directory that holds its socket is removed.
        server_.reset();
        fs::remove_all(directory_);
    }

    // The status code of the answer to `request`, read until the server closes; 0 if none.
    static unsigned exchange(const std::string& request) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (directory_ / "status.sock").string();
        // The address starts zeroed and its last byte is never written, so the path stays
        // null-terminated; one that is too long would be cut.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        timeval limit{.tv_sec = 10, .tv_usec = 0};  // a server that never answers fails the test
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string answer;
        // A failed connect or an incomplete send leaves the answer empty, which gives 0 below, a
        // code that no case expects.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            // Ends when the server closes (0) or when the ten seconds run out (-1); whatever came
            // before that is still examined.
            for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
                answer.append(buffer, static_cast<std::size_t>(got));
            }
        }
        ::close(fd);
        const std::string prefix = "HTTP/1.1 ";
        if (answer.compare(0, prefix.size(), prefix) != 0) {
            return 0;
        }
        // Conversion stops at the first character that is not a digit, so "HTTP/1.1 405 ..." gives
        // 405.
        return static_cast<unsigned>(std::atoi(answer.c_str() + prefix.size()));
    }

    static inline fs::path directory_;
    static inline std::unique_ptr<StatusServer> server_;
};

TEST_P(StatusReplies, CarryTheStatusTheRequestCallsFor) {
    EXPECT_EQ(exchange(GetParam().first), GetParam().second) << GetParam().first;
}

// The two Content-Length rows send the same three bytes but announce 3 and 2000000, and the
// chunked row announces a chunk of 0xfffffff bytes. The rest never comes, so a server that waited
// for the whole body would run into the read limit instead of answering 400.
INSTANTIATE_TEST_SUITE_P(
    StatusServer, StatusReplies,
    ::testing::Values(
        std::pair<std::string, unsigned>{"GET /dcus HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        std::pair<std::string, unsigned>{"POST /dcus HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        std::pair<std::string, unsigned>{"GET /dcus HTTX/1.1\r\n\r\n", 400},
        std::pair<std::string, unsigned>{
            "GET /dcus HTTP/1.1\r\nX: " + std::string(5000, 'a') + "\r\n\r\n", 431},
        // A status request has no body: any body is a bad request, however long it says it is.
        std::pair<std::string, unsigned>{
            "GET /dcus HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400},
        std::pair<std::string, unsigned>{
            "GET /dcus HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\nabc", 400},
        std::pair<std::string, unsigned>{
            "GET /dcus HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nfffffff\r\nabc",
            400}));

// The time limit counts from accept for the whole exchange: a request that starts late gets no
// more time for itself, and an answered client that keeps its end open is not waited for longer.
class StatusTimeLimit : public ::testing::TestWithParam<std::pair<std::string, std::string>> {
  protected:
    static constexpr auto time_limit = std::chrono::milliseconds(1000);
    static constexpr auto late = std::chrono::milliseconds(700);

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "ostiar-status-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
        StatusServerLimits limits;
        limits.first_byte_limit = std::chrono::milliseconds(5000);  // only the time limit counts
        limits.time_limit = time_limit;
        server_ = std::make_unique<StatusServer>(
            directory_ / "status.sock",
            [](const HttpRequest&) {
                return HttpResponse{200, "up", {}};
            },
            limits);
        server_->start();
    }

    void TearDown() override {
        server_.reset();
        fs::remove_all(directory_);
    }

    fs::path directory_;
    std::unique_ptr<StatusServer> server_;
};

TEST_P(StatusTimeLimit, EndsTheConnectionWithinTheLimitFromAccept) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (directory_ / "status.sock").string();
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const auto accepted = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(late);
    const std::string& request = GetParam().first;
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    // After its answer the server only stops sending, and reads on until the client closes or
    // the limit ends the connection; a send fails once it has ended.
    auto ended = std::chrono::steady_clock::now() - accepted;
    while (::send(fd, "x", 1, MSG_NOSIGNAL) == 1 && ended < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ended = std::chrono::steady_clock::now() - accepted;
    }
    ::close(fd);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), GetParam().second);
    // Counted from the request's first bytes, or from the answer, it would end after 1.7 s.
    EXPECT_LT(ended, late + time_limit / 2 + std::chrono::milliseconds(250));
}

INSTANTIATE_TEST_SUITE_P(
    StatusServer, StatusTimeLimit,
    ::testing::Values(std::pair<std::string, std::string>{"GET /dcus HTTP/1.1\r\nHost: x\r\n", ""},
                      std::pair<std::string, std::string>{"GET /dcus HTTP/1.1\r\nHost: x\r\n\r\n",
                                                          "HTTP/1.1 200 OK"}));

}  // namespace
}  // namespace ostiar::net
