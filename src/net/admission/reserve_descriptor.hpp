// One descriptor kept in reserve for when the process has none left. A listener that cannot
// accept leaves the waiting connections in its backlog, where nobody will ever serve them, and
// stays readable, so the accept loop would spin; with the reserve given up for a moment, one
// waiting connection can be accepted and closed at once.
#pragma once

namespace ostiar::net {

class ReserveDescriptor {
  public:
    ReserveDescriptor();  // opens it; without it (no /dev/null) the remedy is skipped
    ~ReserveDescriptor();
    ReserveDescriptor(const ReserveDescriptor&) = delete;
    ReserveDescriptor& operator=(const ReserveDescriptor&) = delete;

    bool held() const { return fd_ >= 0; }

    // Frees the reserve, accepts one connection from `listener` and closes it, then takes the
    // reserve again. True when a connection was dropped.
    bool drop_one_connection(int listener);

  private:
    void open();

    int fd_ = -1;
};

}  // namespace ostiar::net
