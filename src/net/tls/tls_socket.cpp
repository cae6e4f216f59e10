/*
 * Puts an OpenSSL server session directly on a non-blocking TCP descriptor and does the reads that
 * never wait. The constructor and renew_context() both go through make_ssl(); a failure on that
 * path leaves ssl_ null, which valid() reports. read_now() turns OpenSSL's result into an Asio
 * error code and shares wrote_last_ and read_wants_write_ with the asynchronous calls.
 */
#include "net/tls/tls_socket.hpp"

#include <sys/ioctl.h>

#include <cassert>
#include <cerrno>

namespace ostiar::net {

TlsSocket::TlsSocket(boost::asio::ip::tcp::socket socket, SSL_CTX* context)
    : socket_(std::move(socket)) {
    boost::system::error_code error;
    // On a blocking descriptor SSL_read would stall the worker's event loop instead of asking for
    // a retry.
    socket_.non_blocking(true, error);
    if (!error) {
        make_ssl(context);
    }
}

void TlsSocket::renew_context(SSL_CTX* context) {
    assert(ssl_ != nullptr && SSL_in_before(ssl_.get()));  // nothing read or written yet
    make_ssl(context);
}

void TlsSocket::make_ssl(SSL_CTX* context) {
    ssl_.reset(context != nullptr ? SSL_new(context) : nullptr);
    // SSL_set_fd does not take over the descriptor: socket_ still owns and closes it.
    if (!ssl_ || SSL_set_fd(ssl_.get(), socket_.native_handle()) != 1) {
        ssl_.reset();  // the caller drops the connection
        return;
    }
    SSL_set_accept_state(ssl_.get());
    // A whole record (header and body) per read system call instead of two.
    SSL_set_read_ahead(ssl_.get(), 1);
}

std::size_t TlsSocket::read_now(boost::asio::mutable_buffer buffer,
                                boost::system::error_code& error) {
    error = {};
    wrote_last_ = false;
    if (!socket_.is_open()) {
        error = boost::asio::error::bad_descriptor;  // closed: see close()
        return 0;
    }
    // SSL_get_error also looks at this thread's error queue, so an entry left by another
    // connection could turn a plain retry into a failure.
    ERR_clear_error();
    const int result = SSL_read(ssl_.get(), buffer.data(), static_cast<int>(buffer.size()));
    if (result > 0) {
        return static_cast<std::size_t>(result);
    }
    switch (SSL_get_error(ssl_.get(), result)) {
        case SSL_ERROR_WANT_WRITE:
            // async_wait_readable() takes this flag and waits for writability once; waiting for
            // input instead could stall.
            read_wants_write_ = true;
            [[fallthrough]];
        case SSL_ERROR_WANT_READ:
            error = boost::asio::error::would_block;
            break;
        case SSL_ERROR_ZERO_RETURN:
            error = boost::asio::error::eof;
            break;
        case SSL_ERROR_SYSCALL:
            if (const unsigned long queued = ERR_get_error(); queued != 0) {
                error = {static_cast<int>(queued), boost::asio::error::get_ssl_category()};
            } else if (errno != 0 && result < 0) {
                error = {errno, boost::system::system_category()};
            } else {
                error = boost::asio::ssl::error::stream_truncated;  // closed without close_notify
            }
            break;
        default:
            error = {static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category()};
            break;
    }
    return 0;
}

bool TlsSocket::peer_bytes_waiting() {
    int waiting = 0;
    // FIONREAD counts only what the kernel still holds, not bytes OpenSSL has already taken in.
    return socket_.is_open() && ::ioctl(socket_.native_handle(), FIONREAD, &waiting) == 0 &&
           waiting > 0;
}

std::optional<core::SocketAddressV4> peer_address_of(TlsSocket& stream) {
    boost::system::error_code error;
    auto peer = stream.socket().remote_endpoint(error);
    // An IPv4-mapped IPv6 peer is not v4 here, so it gives none too.
    if (error || !peer.address().is_v4()) {
        return std::nullopt;
    }
    return core::SocketAddressV4{peer.address().to_v4().to_bytes(), peer.port()};
}

}  // namespace ostiar::net
