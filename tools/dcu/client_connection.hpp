// One DCU connection to the service: TCP connect (from a chosen source address), TLS handshake,
// then requests over HTTP/1.1 (one at a time, kept alive) or HTTP/2 (multiplexed streams). It
// reconnects by itself when the next request finds no open connection, and reports every
// exchange exactly once through the done handler, with a failure kind when it did not end in a
// response.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "exchange.hpp"
#include "options.hpp"
#include "tls_client.hpp"

namespace ostiar::dcusim {

struct ConnectionConfig {
    boost::asio::ip::tcp::endpoint server;
    std::optional<boost::asio::ip::address> source;
    boost::asio::ssl::context* tls = nullptr;
    ServerCheck server_check;
    Protocol protocol = Protocol::http1;
    bool close_after_response = false;  // a new connection for every request
    unsigned timeout_ms = 5000;         // only for the texts of timeouts
    bool keep_tls_info = false;         // remember version, cipher and ALPN of each connection
    SessionPtr session;                 // offered by the first handshake (none: a full one)
};

class ClientConnection {
  public:
    using DoneHandler = std::function<void(Exchange&)>;
    using ConnectedHandler = std::function<void(Clock::duration handshake)>;

    ClientConnection(boost::asio::io_context& io, ConnectionConfig config, DoneHandler done,
                     ConnectedHandler connected = {});
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // Starts an exchange; the caller has set request, issued and deadline. The exchange must
    // stay where it is until the done handler has been called for it.
    void send(Exchange& exchange);

    // Fails the exchanges whose deadline has passed with Failure::timeout.
    void expire(Clock::time_point now);

    // Closes the connection; exchanges still open fail with Failure::closed.
    void close();

    const TlsInfo& last_tls_info() const { return tls_info_; }
    // The session of the last handshake, which the next connection offers; null before one.
    SSL_SESSION* session() const { return session_.get(); }

  private:
    struct Link;
    using LinkPtr = std::shared_ptr<Link>;

    void open();
    void on_connect(const LinkPtr& link, const boost::system::error_code& error);
    void on_handshake(const LinkPtr& link, const boost::system::error_code& error);
    void pump();
    void dispatch(Exchange& exchange);
    void http1_read(const LinkPtr& link, Exchange& exchange);
    void http2_read(const LinkPtr& link);
    void http2_flush(const LinkPtr& link);
    void http2_completed(const LinkPtr& link);
    void link_failed(const LinkPtr& link, const boost::system::error_code& error);
    void fail_all(Failure failure, const std::string& message);
    void complete(Exchange& exchange);
    void drop_link();
    bool current(const LinkPtr& link) const;

    boost::asio::io_context& io_;
    ConnectionConfig config_;
    DoneHandler done_;
    ConnectedHandler connected_;
    LinkPtr link_;
    std::vector<Exchange*> active_;    // sent or waiting for the connection, in order
    std::vector<Exchange*> finished_;  // scratch for HTTP/2 streams closed in one read
    TlsInfo tls_info_;
    SessionPtr session_;
};

}  // namespace ostiar::dcusim
