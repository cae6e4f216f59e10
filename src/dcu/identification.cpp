#include "dcu/identification.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/log_text.hpp"

namespace ostiar::dcu {

namespace {

IdentityRefusal unreadable(std::string message) {
    // Logged before the move on the next line empties the message.
    spdlog::error("Error identifying reader: {}", core::LogText{message});
    return IdentityRefusal{IdentityRefusalKind::unreadable, std::move(message)};
}

}  // namespace

std::variant<Authorized, IdentityRefusal> identify(const CallerCredentials& caller) {
    // The common name was read once for the whole connection when its handshake finished.
    if (!caller.common_name) {
        return unreadable(std::string(caller.common_name_failure));
    }
    if (!caller.peer_address) {
        return unreadable("Cannot get remote addr");
    }
    const auto& octets = caller.peer_address->octets;
    char address_buffer[16];  // "255.255.255.255" fits
    const auto written = fmt::format_to_n(address_buffer, sizeof address_buffer, "{}.{}.{}.{}",
                                          octets[0], octets[1], octets[2], octets[3]);
    const std::string_view address(address_buffer, written.size);

    const std::string_view common_name = *caller.common_name;
    const auto at = common_name.find('@');
    if (at == std::string_view::npos || common_name.find('@', at + 1) != std::string_view::npos) {
        return unreadable("Malformed certificate CN");
    }
    const std::string_view id = common_name.substr(0, at);
    const std::string_view address_piece = common_name.substr(at + 1);
    // The CN is whatever the certificate says: escaped, so that it stays on its one line.
    spdlog::debug("CN[1] {} == {}", core::LogText{address_piece}, address);
    if (address_piece != address) {
        // Which certificate, from where: a stolen or moved one is told from a misconfigured DCU.
        spdlog::error("Error DCU provided invalid identity: certificate {} used from {}",
                      core::LogText{common_name}, address);
        return IdentityRefusal{IdentityRefusalKind::wrong_address, {}};
    }
    spdlog::debug("DCU id_string: '{}'", core::LogText{id});
    return Authorized{std::string(id), caller.peer_address, caller.certificate_expiry};
}

}  // namespace ostiar::dcu
