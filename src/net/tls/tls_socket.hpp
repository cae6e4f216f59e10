// TLS straight on a non-blocking TCP socket: OpenSSL reads and writes the file descriptor itself
// and the event loop only waits for readiness. Unlike a memory-BIO stream this keeps no buffers of
// its own, so with OpenSSL's release-buffers mode an idle connection holds little more than its
// SSL object. Models Asio's AsyncReadStream and AsyncWriteStream, so Beast reads and writes it.
#pragma once

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

#include "core/openssl_handles.hpp"
#include "core/socket_address.hpp"

namespace ostiar::net {

class TlsSocket {
  public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    // Server side: the connection's SSL object is made from the shared context.
    TlsSocket(boost::asio::ip::tcp::socket socket, SSL_CTX* context);

    // Before the handshake has begun (OpenSSL has read nothing yet): the SSL object is made anew
    // from `context`, which replaced the one the socket was taken over with. Invalid on failure.
    void renew_context(SSL_CTX* context);

    executor_type get_executor() { return socket_.get_executor(); }
    boost::asio::ip::tcp::socket& socket() { return socket_; }
    SSL* native_handle() const { return ssl_.get(); }
    bool valid() const { return ssl_ != nullptr; }

    // Whether the peer's bytes wait in the socket, unread: a time limit that passes then measured
    // how far behind this worker is, not how slow the peer was.
    bool peer_bytes_waiting();

    // Cancels what is in progress and closes the socket. OpenSSL keeps the descriptor's number,
    // which the system may give to the next accepted connection at once: after the close no call
    // reaches OpenSSL (a session that ends a dropped connection would otherwise write its
    // close_notify into another connection).
    void close() {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    template <typename Token>
    auto async_handshake(Token&& token) {
        return run<false>([](SSL* ssl) { return SSL_accept(ssl); }, std::forward<Token>(token));
    }

    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        auto buffer = first_nonempty(buffers);
        // Right after a response the peer has rarely sent anything yet: wait for the socket
        // first instead of paying for a read that would only say "try again".
        const bool wait_first = wrote_last_ && SSL_has_pending(ssl_.get()) == 0;
        wrote_last_ = false;
        return run<true>(
            [buffer](SSL* ssl) {
                return SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
            },
            std::forward<Token>(token), wait_first);
    }

    // Completes once read_now() can make progress: at once when OpenSSL holds received bytes,
    // else when the socket is ready. A session that calls read_now() in the handler can read into
    // a buffer shared by its worker, as no other handler runs in between.
    template <typename Token>
    auto async_wait_readable(Token&& token) {
        const bool wait_first = SSL_has_pending(ssl_.get()) == 0;
        wrote_last_ = false;  // once readable, the next read tries at once
        const auto wait = std::exchange(read_wants_write_, false)
                              ? boost::asio::ip::tcp::socket::wait_write
                              : boost::asio::ip::tcp::socket::wait_read;
        return run<false>([](SSL*) { return 1; }, std::forward<Token>(token), wait_first, wait);
    }

    // One read without waiting: the bytes read, or 0 with would_block when the socket must become
    // ready first (then async_wait_readable waits for the right readiness), or 0 with the error.
    std::size_t read_now(boost::asio::mutable_buffer buffer, boost::system::error_code& error);

    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        wrote_last_ = true;
        return run<true>([buffers](SSL* ssl) { return write_gathered(ssl, buffers); },
                         std::forward<Token>(token));
    }

    // Sends close_notify once; the peer's answer is not awaited.
    template <typename Token>
    auto async_shutdown(Token&& token) {
        return run<false>(
            [](SSL* ssl) {
                const int result = SSL_shutdown(ssl);
                return result >= 0 ? 1 : result;
            },
            std::forward<Token>(token));
    }

  private:
    // One record per call: small gathered writes (HTTP/1 head and body) go out together.
    static constexpr std::size_t gather_limit = 16 * 1024;

    template <typename Buffers>
    static auto first_nonempty(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            if (it->size() != 0) {
                return boost::asio::mutable_buffer(*it);
            }
        }
        return boost::asio::mutable_buffer();
    }

    template <typename Buffers>
    static int write_gathered(SSL* ssl, const Buffers& buffers) {
        thread_local std::array<char, gather_limit> gathered;
        std::size_t size = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && size < gather_limit; ++it) {
            boost::asio::const_buffer piece(*it);
            if (piece.size() == 0) {
                continue;
            }
            if (size == 0 && piece.size() >= gather_limit) {
                return SSL_write(ssl, piece.data(), static_cast<int>(gather_limit));
            }
            const std::size_t take = std::min(piece.size(), gather_limit - size);
            std::memcpy(gathered.data() + size, piece.data(), take);
            size += take;
        }
        return SSL_write(ssl, gathered.data(), static_cast<int>(size));
    }

    // Runs an SSL call until it succeeds or fails, waiting for the socket in between. A result
    // known at once is delivered through the executor, never from inside the initiating call.
    template <typename Call, bool with_size>
    struct Operation {
        TlsSocket& tls;
        Call call;
        bool wait_first = false;
        boost::asio::ip::tcp::socket::wait_type first_wait =
            boost::asio::ip::tcp::socket::wait_read;
        enum class State { starting, waiting, delivering } state = State::starting;
        boost::system::error_code result_error{};
        std::size_t result_size = 0;

        template <typename Self>
        void operator()(Self& self, boost::system::error_code error = {}) {
            if (state == State::delivering) {
                complete(self, result_error, result_size);
                return;
            }
            if (wait_first) {
                wait_first = false;
                state = State::waiting;
                tls.socket_.async_wait(first_wait, std::move(self));
                return;
            }
            if (error) {
                finish(self, error, 0);
                return;
            }
            if (!tls.socket_.is_open()) {
                finish(self, boost::asio::error::bad_descriptor, 0);  // closed: see close()
                return;
            }
            ERR_clear_error();
            const int result = call(tls.ssl_.get());
            if (result > 0) {
                finish(self, {}, static_cast<std::size_t>(result));
                return;
            }
            switch (SSL_get_error(tls.ssl_.get(), result)) {
                case SSL_ERROR_WANT_READ:
                    state = State::waiting;
                    tls.socket_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                                           std::move(self));
                    return;
                case SSL_ERROR_WANT_WRITE:
                    state = State::waiting;
                    tls.socket_.async_wait(boost::asio::ip::tcp::socket::wait_write,
                                           std::move(self));
                    return;
                case SSL_ERROR_ZERO_RETURN:
                    finish(self, boost::asio::error::eof, 0);
                    return;
                case SSL_ERROR_SYSCALL:
                    if (const unsigned long queued = ERR_get_error(); queued != 0) {
                        finish(self, ssl_error(queued), 0);
                    } else if (errno != 0 && result < 0) {
                        finish(self, {errno, boost::system::system_category()}, 0);
                    } else {
                        // The peer closed without close_notify.
                        finish(self, boost::asio::ssl::error::stream_truncated, 0);
                    }
                    return;
                default:
                    finish(self, ssl_error(ERR_get_error()), 0);
                    return;
            }
        }

        static boost::system::error_code ssl_error(unsigned long code) {
            return {static_cast<int>(code), boost::asio::error::get_ssl_category()};
        }

        template <typename Self>
        void finish(Self& self, boost::system::error_code error, std::size_t size) {
            if (state == State::starting) {
                state = State::delivering;
                result_error = error;
                result_size = size;
                boost::asio::post(tls.socket_.get_executor(), std::move(self));
                return;
            }
            complete(self, error, size);
        }

        template <typename Self>
        static void complete(Self& self, boost::system::error_code error, std::size_t size) {
            if constexpr (with_size) {
                self.complete(error, size);
            } else {
                self.complete(error);
            }
        }
    };

    template <bool with_size, typename Call, typename Token>
    auto run(Call call, Token&& token, bool wait_first = false,
             boost::asio::ip::tcp::socket::wait_type first_wait =
                 boost::asio::ip::tcp::socket::wait_read) {
        using Signature =
            std::conditional_t<with_size, void(boost::system::error_code, std::size_t),
                               void(boost::system::error_code)>;
        return boost::asio::async_compose<Token, Signature>(
            Operation<Call, with_size>{*this, std::move(call), wait_first, first_wait}, token,
            socket_);
    }

    void make_ssl(SSL_CTX* context);

    boost::asio::ip::tcp::socket socket_;
    core::SslPtr ssl_;
    bool wrote_last_ = false;
    bool read_wants_write_ = false;  // read_now() needs the socket writable (a TLS message to send)
};

// The connection's source address; empty when it cannot be read or is not IPv4.
std::optional<core::SocketAddressV4> peer_address_of(TlsSocket& stream);

}  // namespace ostiar::net
