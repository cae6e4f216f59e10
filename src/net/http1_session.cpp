// HTTP/1.x over TLS for the DCUs: keep-alive between requests, a time limit for the first request
// (408), bounded headers and bodies (http1_exchange.hpp); each request goes to the worker's
// application and into the access log.
#include <chrono>
#include <memory>

#include "net/connection.hpp"
#include "net/http/access_log.hpp"
#include "net/http/http1_exchange.hpp"
#include "net/http/http_message.hpp"
#include "net/http/identified_response.hpp"

namespace ostiar::net {

namespace {

// Maps the worker's settings to the limits of the exchange; the constructor calls it while the
// base is built, so it uses no member of the session.
Http1Limits dcu_limits(const ConnectionSettings& settings) {
    Http1Limits limits;
    limits.request = {settings.header_limit, settings.body_limit};
    limits.first_request = settings.client_timeout;
    limits.answer_late_first = true;
    limits.keep_alive = settings.keep_alive;
    limits.write = settings.write_timeout;
    limits.close = settings.disconnect_timeout;
    return limits;
}

class Http1Session : public Connection,
                     public Http1Exchange<Http1Session, TlsSocket>,
                     public std::enable_shared_from_this<Http1Session> {
  public:
    // The base takes the stream, so stream_ in ssl() is the base's member. Bases are built before
    // worker_, hence the use of the parameter.
    Http1Session(Worker& worker, TlsSocket stream, ConnectionToken token, ConnectionFacts facts)
        : Http1Exchange(std::move(stream), worker.io(), dcu_limits(worker.connection_settings())),
          worker_(worker),
          token_(std::move(token)),
          facts_(std::move(facts)) {}

    // Undoes the add() in start(), before any member or base is destroyed.
    ~Http1Session() override { worker_.remove(this); }

    // Not part of the constructor, because shared_from_this() works only once a shared_ptr owns
    // the session.
    void start() {
        worker_.add(this);
        Http1Exchange::start();
    }

    // The qualified name matters: without it this override would call itself.
    void stop_gracefully() override { Http1Exchange::stop_gracefully(); }
    void drop() override { Http1Exchange::drop(); }

    SSL* ssl() const override { return stream_.native_handle(); }
    const ConnectionFacts& facts() const override { return facts_; }

    void on_request(Http1Request& message) {
        // Taken before the application runs, so that the time it needs counts in what log_access
        // gets.
        const auto arrived = std::chrono::steady_clock::now();
        HttpRequest request = to_http_request(message);
        request.peer_certificate = facts_.peer_certificate;
        request.peer_address = facts_.peer_address;
        HttpResponse response = worker_.application()(request);
        remember_if_identified(worker_.identified_clients(), response, facts_.peer_address);
        // One objection is enough to end the connection: the client's, a stop of the session or of
        // the worker, or the response's own.
        const bool keep_alive = message.keep_alive() && !stopping() && !worker_.stopping() &&
                                !response.close_connection;
        // Copied, like the request that moves into the callback, so that the callback needs none
        // of this function's locals.
        const unsigned status = response.status;
        const std::size_t size = response.body.size();
        respond(response, message.version(), keep_alive,
                [request = std::move(request), status, size, arrived] {
                    log_access(request, status, size, arrived);
                });
    }

  private:
    Worker& worker_;
    ConnectionToken token_;
    ConnectionFacts facts_;
};

}  // namespace

void start_http1_session(Worker& worker, TlsSocket stream, ConnectionToken token,
                         ConnectionFacts facts) {
    // This pointer goes when start() returns; from then on the session lives only by references
    // taken through shared_from_this().
    std::make_shared<Http1Session>(worker, std::move(stream), std::move(token), std::move(facts))
        ->start();
}

}  // namespace ostiar::net
