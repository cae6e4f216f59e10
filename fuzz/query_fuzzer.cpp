// The query decoder on arbitrary query strings, through both request records. Decoded text is
// always UTF-8 (bytes that are not become U+FFFD), because it goes into log lines and replies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "core/utf8.hpp"
#include "dcu/query.hpp"
#include "quiet_log.hpp"

namespace {

void require_utf8(std::string_view text) {
    if (!ostiar::core::is_valid_utf8(text)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ostiar::fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostiar::dcu;
    const std::string_view query(reinterpret_cast<const char*>(data), size);

    for (const auto& [name, value] : parse_form_urlencoded(query)) {
        require_utf8(name);
        require_utf8(value);
    }
    const auto card = decode_auth_req(query);
    if (const auto* decoded = std::get_if<AuthReq>(&card)) {
        require_utf8(decoded->card_uid);
    } else {
        require_utf8(std::get<QueryError>(card).message);
    }
    const auto event = decode_dcu_event(query);
    if (const auto* decoded = std::get_if<DcuEvent>(&event)) {
        require_utf8(decoded->card_uid);
        require_utf8(render(*decoded));
    } else {
        require_utf8(std::get<QueryError>(event).message);
    }
    return 0;
}
