#include "net/admission/reserve_descriptor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostiar::net {

ReserveDescriptor::ReserveDescriptor() {
    open();
}

ReserveDescriptor::~ReserveDescriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void ReserveDescriptor::open() {
    fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool ReserveDescriptor::drop_one_connection(int listener) {
    if (fd_ < 0) {
        open();  // another thread may have freed one since
        return false;
    }
    // Never wait for a connection: the accept thread serves the listener's other work too.
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, 0) != 1) {
        return false;
    }
    ::close(fd_);
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection >= 0) {
        ::close(connection);
    }
    open();
    return connection >= 0;
}

}  // namespace ostiar::net
