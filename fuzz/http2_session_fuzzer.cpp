// One HTTP/2 connection, from the client's raw bytes to the answers, without a socket: the
// service's nghttp2 session with its options, callbacks, header limits and header decoding budget
// (net::Http2Protocol), fed as the session feeds it, one TLS record's worth at a time, with the
// route table over a small registry and a fixed clock as the application. The caller is door-1
// from its own address. The input may start with the client's connection preface; when it does
// not, the preface goes first. What the server sends is discarded.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "app/routes.hpp"
#include "door_service.hpp"
#include "net/admission/identified_peers.hpp"
#include "net/admission/server_settings.hpp"
#include "net/http/application.hpp"
#include "net/http/http2_protocol.hpp"
#include "quiet_log.hpp"

namespace {

using namespace ostiar;

constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t record_size = 16 * 1024;  // what the session reads at most at once
// Each wait the budget asks for is a timer firing in the service; bounded, as the input is.
constexpr int max_waits = 64;

bool starts_with_preface(const std::uint8_t* data, std::size_t size) {
    const std::size_t n = std::min(size, preface.size());
    return n > 0 && std::memcmp(data, preface.data(), n) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    (void)fuzz::door_service();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::DoorService& s = fuzz::door_service();
    const net::ConnectionSettings settings;
    const net::Application application = [&s](const net::HttpRequest& request) {
        return app::route_request(request, *s.shared, fuzz::fixed_clock);
    };
    net::IdentifiedPeers identified(16);
    // Moves only when the budget makes reading wait, by exactly the wait.
    net::Http2Protocol::Clock::time_point now{std::chrono::hours(1)};
    net::Http2Protocol protocol(
        settings, application, &identified, s.door_1, s.door_1_address, [&now] { return now; },
        [] {});
    if (!protocol.start()) {
        return 0;
    }
    std::string output;
    auto send = [&] {
        const bool ok = protocol.take_output(output);
        output.clear();
        return ok;
    };

    bool open = send();
    if (open && !starts_with_preface(data, size)) {
        open = protocol.receive(reinterpret_cast<const std::uint8_t*>(preface.data()),
                                preface.size()) &&
               send();
    }
    std::size_t used = 0;
    int waits = 0;
    while (open && used < size && protocol.reads_on() && !protocol.done()) {
        const net::ReadVerdict verdict = protocol.next_read();
        if (verdict.next == net::NextRead::cut_off) {
            (void)send();  // the GOAWAY
            break;
        }
        if (verdict.next == net::NextRead::later) {
            if (++waits > max_waits) {
                break;
            }
            now += verdict.wait;
            continue;
        }
        const std::size_t n = std::min(record_size, size - used);
        open = protocol.receive(data + used, n) && send();
        used += n;
    }
    // As a graceful stop ends the connection.
    if (open && protocol.go_away()) {
        (void)send();
    }
    s.drain_notifications();
    return 0;
}
