// One request and its outcome, shared by the HTTP/1.1 and HTTP/2 clients and the single-request
// commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "requests.hpp"

namespace ostiar::dcusim {

using Clock = std::chrono::steady_clock;

// Why a request did not end with a response of status 200 and the expected body.
enum class Failure : std::uint8_t {
    none,
    connect,      // TCP connect (or binding the source address) failed
    tls,          // TLS handshake failed, or the peer sent a TLS alert
    timeout,      // no complete response within --timeout
    closed,       // the server closed the connection before the response was complete
    protocol,     // malformed HTTP, an HTTP/2 stream reset, ALPN not as asked
    http_status,  // a complete response with a status other than 200
    body,         // status 200 but a body that is not what this endpoint answers
};

struct Header {
    std::string name;
    std::string value;
};

struct Exchange {
    const PreparedRequest* request = nullptr;

    Clock::time_point issued{};    // handed to the connection
    Clock::time_point sent{};      // written to (or submitted on) an open connection
    Clock::time_point deadline{};  // after this the request fails with Failure::timeout
    std::int32_t stream_id = -1;   // HTTP/2 only
    bool dispatched = false;       // written or submitted on the current connection
    bool retried = false;          // already re-sent once after a stale keep-alive connection

    Failure failure = Failure::none;
    int status = 0;
    std::string body;
    std::string message;  // what went wrong, only set on failure
    std::size_t body_limit = 64 * 1024;
    // Filled only when set (single requests print them).
    std::vector<Header>* headers = nullptr;
    std::string reason;  // HTTP/1 reason phrase, only when headers are collected

    void reset_result() {
        failure = Failure::none;
        status = 0;
        body.clear();
        message.clear();
        stream_id = -1;
        dispatched = false;
        retried = false;
        if (headers != nullptr) {
            headers->clear();
            reason.clear();
        }
    }
};

}  // namespace ostiar::dcusim
