#include "dcu/identification.hpp"

#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace ostiar {

namespace {

IdentityRefusal internal_error(std::string message) {
    spdlog::error("Error identifying reader: {}", message);
    return IdentityRefusal{500, std::move(message)};
}

}  // namespace

std::variant<Authorized, IdentityRefusal> identify(const HttpRequest& request) {
    const PeerCertificate* peer = request.peer_certificate.get();
    if (peer == nullptr) {
        return internal_error("No request extension");
    }
    if (!peer->certificate) {
        return internal_error("Cannot get certificate reference");
    }
    // The common name was read once for the whole connection by the connection hook.
    if (!peer->common_name) {
        return internal_error(peer->common_name_failure);
    }
    if (!request.peer_address) {
        return internal_error("Cannot get remote addr");
    }
    const auto& octets = request.peer_address->octets;
    char address_buffer[16];  // "255.255.255.255" fits
    const auto written = fmt::format_to_n(address_buffer, sizeof address_buffer, "{}.{}.{}.{}",
                                          octets[0], octets[1], octets[2], octets[3]);
    const std::string_view address(address_buffer, written.size);

    const std::string_view common_name = *peer->common_name;
    const auto at = common_name.find('@');
    if (at == std::string_view::npos || common_name.find('@', at + 1) != std::string_view::npos) {
        return internal_error("Malformed certificate CN");
    }
    const std::string_view id = common_name.substr(0, at);
    const std::string_view address_piece = common_name.substr(at + 1);
    spdlog::debug("CN[1] {} == {}", address_piece, address);
    if (address_piece != address) {
        spdlog::error("Error DCU provided invalid identity");
        return IdentityRefusal{401, {}};
    }
    spdlog::debug("DCU id_string: '{}'", id);
    return Authorized{std::string(id)};
}

HttpResponse refusal_response(const IdentityRefusal& refusal) {
    return HttpResponse{refusal.status, {}, "text/plain; charset=utf-8"};
}

}  // namespace ostiar
