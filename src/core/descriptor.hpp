// An owned file descriptor, closed when its owner ends.
#pragma once

#include <unistd.h>

#include <utility>

namespace ostiar::core {

// Closes the descriptor it holds on destruction unless release() gave it up. A negative value
// means nothing to close, so the result of a failed open can be stored and then tested through
// get().
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&&) = delete;

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

}  // namespace ostiar::core
