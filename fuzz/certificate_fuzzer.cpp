// Identification of a caller from a DER client certificate and a peer address, as a connection
// hook and the first request of a connection do it. Input: four address octets, the port (two
// bytes, big-endian), then the certificate's DER bytes (which need not parse).
#include <cstddef>
#include <cstdint>
#include <memory>

#include <openssl/x509.h>

#include "app/caller.hpp"
#include "core/openssl_handles.hpp"
#include "dcu/identification.hpp"
#include "net/http/http_message.hpp"
#include "net/tls/peer_certificate.hpp"
#include "quiet_log.hpp"

namespace {

constexpr std::size_t address_size = 6;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ostiar::fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostiar;
    if (size < address_size) {
        return 0;
    }
    core::SocketAddressV4 peer;
    for (std::size_t i = 0; i < 4; ++i) {
        peer.octets[i] = data[i];
    }
    peer.port = static_cast<std::uint16_t>(data[4] << 8 | data[5]);

    const unsigned char* der = data + address_size;
    core::X509Ref certificate(d2i_X509(nullptr, &der, static_cast<long>(size - address_size)));

    net::HttpRequest request;
    request.peer_certificate =
        std::make_shared<const net::PeerCertificate>(net::make_peer_certificate(certificate));
    request.peer_address = peer;
    (void)dcu::identify(app::credentials_of(request));
    return 0;
}
