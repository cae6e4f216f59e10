/*
 * Checks that ReserveDescriptor can get rid of a waiting connection when the process has no file
 * descriptor left. The first test queues a client at a listener, creates the reserve and only then
 * uses up the descriptors; in another order the sockets or the reserve could not be opened. The
 * second test calls it with an empty backlog.
 */
#include "net/admission/reserve_descriptor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

namespace ostiar::net {
namespace {

// A loopback listener with one connection waiting in its backlog.
struct ListenerWithWaitingClient {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

    // The port stays zero, so the kernel picks a free one on bind and getsockname reads it back
    // for the connect. The connect completes in the backlog without an accept.
    ListenerWithWaitingClient() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener, 8);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        ::connect(client, reinterpret_cast<sockaddr*>(&address), length);
    }
    ~ListenerWithWaitingClient() {
        ::close(client);
        ::close(listener);
    }
};

// Takes every descriptor the process may still open, for as long as it lives.
class DescriptorsExhausted {
  public:
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &before_);
        // Only the soft limit is lowered. The hard limit stays as it was, so the destructor may
        // raise the soft one again without privileges.
        rlimit low = before_;
        low.rlim_cur = 256;  // few to fill, and far above what the test program uses
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            taken_.push_back(fd);
        }
    }
    ~DescriptorsExhausted() {
        for (int fd : taken_) {
            ::close(fd);
        }
        ::setrlimit(RLIMIT_NOFILE, &before_);
    }

  private:
    rlimit before_{};
    std::vector<int> taken_;
};

TEST(ReserveDescriptor, WithNoDescriptorLeftOneWaitingConnectionIsAcceptedAndClosed) {
    ListenerWithWaitingClient sockets;
    ReserveDescriptor reserve;
    ASSERT_TRUE(reserve.held());
    {
        DescriptorsExhausted exhausted;
        // Proves that a plain accept really fails for want of a descriptor, and leaves the
        // connection waiting for the call below.
        ASSERT_LT(::accept4(sockets.listener, nullptr, nullptr, SOCK_CLOEXEC), 0);
        ASSERT_EQ(errno, EMFILE);

        EXPECT_TRUE(reserve.drop_one_connection(sockets.listener));
        EXPECT_TRUE(reserve.held());  // taken again for the next time
    }
    char byte = 0;
    // Zero is an orderly close and a negative result a reset; both mean that the other end is
    // gone.
    EXPECT_LE(::recv(sockets.client, &byte, 1, 0), 0) << "the waiting connection is still open";
}

TEST(ReserveDescriptor, NothingWaitingDropsNothingAndDoesNotWait) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 8);
    ReserveDescriptor reserve;
    // The listener is a blocking socket, on which a plain accept with nothing queued would wait.
    EXPECT_FALSE(reserve.drop_one_connection(listener));
    EXPECT_TRUE(reserve.held());
    ::close(listener);
}

}  // namespace
}  // namespace ostiar::net
