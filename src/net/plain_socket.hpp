// A stream socket without TLS (Unix or TCP) with the calls of TlsSocket that the HTTP/1 session
// uses, so that the status socket and the metrics listener are served by the same session.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace ostiar::net {

class PlainSocket {
  public:
    using Socket = boost::asio::generic::stream_protocol::socket;
    using executor_type = Socket::executor_type;

    explicit PlainSocket(Socket socket) : socket_(std::move(socket)) {}

    executor_type get_executor() { return socket_.get_executor(); }
    Socket& socket() { return socket_; }
    bool is_open() const { return socket_.is_open(); }

    // Its server has a thread of its own and falls behind no one: a limit that passes measured the
    // peer.
    bool peer_bytes_waiting() const { return false; }

    void close() {
        boost::system::error_code ignored;
        socket_.shutdown(Socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return socket_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        wrote_ = true;
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }

    template <typename Token>
    void async_wait_readable(Token&& token) {
        socket_.async_wait(Socket::wait_read, std::forward<Token>(token));
    }

    // Closing with unread input would reset the connection and could destroy an answer before the
    // client read it (a refused oversized request, say): after an answer, ends the sending side
    // and discards what still comes until the client closes (the caller bounds the wait). With
    // nothing sent there is nothing to protect: completes at once.
    template <typename Token>
    void async_shutdown(Token&& token) {
        if (!wrote_) {
            boost::asio::post(socket_.get_executor(),
                              [token = std::forward<Token>(token)]() mutable { token({}); });
            return;
        }
        boost::system::error_code ignored;
        socket_.shutdown(Socket::shutdown_send, ignored);
        discard_ = std::make_unique<std::array<char, 1024>>();
        discard_until_closed(std::forward<Token>(token));
    }

  private:
    template <typename Token>
    void discard_until_closed(Token&& token) {
        socket_.async_read_some(boost::asio::buffer(*discard_),
                                [this, token = std::forward<Token>(token)](
                                    boost::system::error_code error, std::size_t) mutable {
                                    if (error) {
                                        token(error);
                                    } else {
                                        discard_until_closed(std::move(token));
                                    }
                                });
    }

    Socket socket_;
    // Only while lingering, so that a connection that waits for its request holds none.
    std::unique_ptr<std::array<char, 1024>> discard_;
    bool wrote_ = false;
};

}  // namespace ostiar::net
