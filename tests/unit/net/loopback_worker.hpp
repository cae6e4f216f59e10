// One worker of the server, run in the test process with the settings and application a test
// gives it, and blocking TLS clients that talk to it over loopback. Lets a test shorten the
// connection limits that the service runs with, and watch what a connection sees when they pass.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "core/openssl_handles.hpp"
#include "net/admission/descriptor_limit.hpp"
#include "net/admission/server_settings.hpp"
#include "net/http/application.hpp"
#include "net/tls/alpn.hpp"
#include "net/worker.hpp"

namespace ostiar::testing {

// The client end of one connection; every call is blocking and bounded.
class TlsClient {
  public:
    TlsClient(int socket, core::SslPtr ssl) : socket_(socket), ssl_(std::move(ssl)) {}
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    bool handshake();
    std::string_view protocol() const;
    // The certificate the server presented.
    X509* server_certificate() const { return SSL_get0_peer_certificate(ssl_.get()); }
    // False once the server has closed the connection.
    bool send(std::string_view bytes);

    // What arrives within `timeout`: bytes (possibly none), or nothing once the server has closed
    // the connection (close_notify, end of stream or reset) and everything before it was read.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);

  private:
    int socket_;
    core::SslPtr ssl_;
};

class LoopbackWorker {
  public:
    LoopbackWorker(net::ServerSettings settings, net::Application application);
    ~LoopbackWorker();
    LoopbackWorker(const LoopbackWorker&) = delete;
    LoopbackWorker& operator=(const LoopbackWorker&) = delete;

    // A TLS connection offering one application protocol ("h2" or "http/1.1"), handed to the
    // worker. receive_buffer: a small fixed SO_RCVBUF, for a client that means not to keep up.
    std::unique_ptr<TlsClient> connect(std::string_view alpn, int receive_buffer = 0);

    // The two steps of connect(): a TCP connection handed to the worker (the caller owns the
    // descriptor until it passes it to start_tls), then the client's TLS handshake on it.
    int open(int receive_buffer = 0);
    std::unique_ptr<TlsClient> start_tls(int socket, std::string_view alpn);

    // The service's graceful stop of this worker, and whether its loop has ended since.
    void stop_gracefully() { worker_->stop_gracefully(); }
    bool ended() const { return worker_->ended(); }
    // Runs `read` on the worker's loop, where its state lives, and returns what it returns.
    // Throws when the loop does not run it within a few seconds.
    template <typename Read>
    auto on_loop(Read read);

  private:
    core::SslContextPtr server_tls_;
    core::SslContextPtr client_tls_;
    net::ApplicationFactory factory_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::unique_ptr<net::Worker> worker_;
};

namespace loopback_detail {

inline void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(what);
    }
}

// A throwaway self-signed server identity; the client does not verify it.
inline core::SslContextPtr make_server_context() {
    core::EvpPkeyPtr key(EVP_EC_gen("P-256"));
    loopback_detail::check(key != nullptr, "key");
    core::X509Ptr certificate(X509_new());
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
    X509_set_pubkey(certificate.get(), key.get());
    loopback_detail::check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "sign");

    core::SslContextPtr context(SSL_CTX_new(TLS_server_method()));
    loopback_detail::check(context != nullptr, "server context");
    loopback_detail::check(SSL_CTX_use_certificate(context.get(), certificate.get()) == 1,
                           "certificate");
    loopback_detail::check(SSL_CTX_use_PrivateKey(context.get(), key.get()) == 1, "key");
    SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION);
    net::install_alpn_selection(context.get());
    return context;
}

inline core::SslContextPtr make_client_context() {
    core::SslContextPtr context(SSL_CTX_new(TLS_client_method()));
    loopback_detail::check(context != nullptr, "client context");
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    return context;
}

}  // namespace loopback_detail

inline TlsClient::~TlsClient() {
    ssl_.reset();
    ::close(socket_);
}

inline bool TlsClient::handshake() {
    return SSL_connect(ssl_.get()) == 1;
}

inline std::string_view TlsClient::protocol() const {
    const unsigned char* name = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_.get(), &name, &length);
    return {reinterpret_cast<const char*>(name), length};
}

inline bool TlsClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const int written = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

inline std::optional<std::string> TlsClient::receive(std::chrono::milliseconds timeout) {
    std::string received;
    const auto until = std::chrono::steady_clock::now() + timeout;
    char buffer[16384];
    for (;;) {
        if (SSL_pending(ssl_.get()) == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd ready{socket_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
                return received;
            }
        }
        const int size = SSL_read(ssl_.get(), buffer, sizeof buffer);
        if (size <= 0) {
            const int error = SSL_get_error(ssl_.get(), size);
            if (error == SSL_ERROR_WANT_READ) {
                continue;
            }
            if (!received.empty()) {
                return received;  // the end is reported by the next call
            }
            return std::nullopt;
        }
        received.append(buffer, static_cast<std::size_t>(size));
    }
}

inline LoopbackWorker::LoopbackWorker(net::ServerSettings settings, net::Application application)
    : server_tls_(loopback_detail::make_server_context()),
      client_tls_(loopback_detail::make_client_context()),
      factory_([application = std::move(application)] { return application; }),
      acceptor_(io_, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}),
      worker_(std::make_unique<net::Worker>(0, factory_, server_tls_.get(), settings,
                                            net::admission_table(settings, net::descriptor_limit()),
                                            [](std::size_t) {})) {
    // A client writing to a connection the server has closed gets EPIPE, as in the service.
    ::signal(SIGPIPE, SIG_IGN);
    worker_->start();
}

inline LoopbackWorker::~LoopbackWorker() {
    worker_->stop_now();
    worker_->join();
}

inline std::unique_ptr<TlsClient> LoopbackWorker::connect(std::string_view alpn,
                                                          int receive_buffer) {
    auto client = start_tls(open(receive_buffer), alpn);
    loopback_detail::check(client != nullptr, "handshake");
    return client;
}

inline int LoopbackWorker::open(int receive_buffer) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    loopback_detail::check(socket >= 0, "socket");
    if (receive_buffer > 0) {
        ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    // Bounds every blocking call of the client, whatever the server does.
    timeval bound{10, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    const auto endpoint = acceptor_.local_endpoint();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    loopback_detail::check(
        ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "connect");
    worker_->hand_over(acceptor_.accept().release(), net::AdmissionLedger::Claim());
    return socket;
}

// Null when the handshake fails.
inline std::unique_ptr<TlsClient> LoopbackWorker::start_tls(int socket, std::string_view alpn) {
    core::SslPtr ssl(SSL_new(client_tls_.get()));
    std::string wire(1, static_cast<char>(alpn.size()));
    wire.append(alpn);
    SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
    SSL_set_fd(ssl.get(), socket);
    auto client = std::make_unique<TlsClient>(socket, std::move(ssl));
    if (!client->handshake()) {
        return nullptr;
    }
    return client;
}

template <typename Read>
auto LoopbackWorker::on_loop(Read read) {
    using Result = decltype(read(*worker_));
    // Shared with the posted handler, which may outlive this call when the wait times out.
    auto result = std::make_shared<std::promise<Result>>();
    auto done = result->get_future();
    boost::asio::post(worker_->io(), [this, read, result] { result->set_value(read(*worker_)); });
    loopback_detail::check(done.wait_for(std::chrono::seconds(5)) == std::future_status::ready,
                           "the worker's loop did not run the call");
    return done.get();
}

}  // namespace ostiar::testing
