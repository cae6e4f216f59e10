#include "net/tls_socket.hpp"

namespace ostiar::net {

TlsSocket::TlsSocket(boost::asio::ip::tcp::socket socket, SSL_CTX* context)
    : socket_(std::move(socket)), ssl_(SSL_new(context)) {
    boost::system::error_code error;
    socket_.non_blocking(true, error);
    if (error || !ssl_ || SSL_set_fd(ssl_.get(), socket_.native_handle()) != 1) {
        ssl_.reset();  // the caller drops the connection
        return;
    }
    SSL_set_accept_state(ssl_.get());
    // A whole record (header and body) per read system call instead of two.
    SSL_set_read_ahead(ssl_.get(), 1);
}

}  // namespace ostiar::net
