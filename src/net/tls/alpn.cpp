/*
 * Chooses the protocol on the server side of ALPN. During a handshake OpenSSL passes the client's
 * list to select_callback, which leaves the choice to select_application_protocol and copies the
 * result into OpenSSL's out parameters.
 */
#include "net/tls/alpn.hpp"

namespace ostiar::net {

namespace {

constexpr std::string_view h2_entry{"\x02h2", 3};
constexpr std::string_view http11_entry{"\x08http/1.1", 9};

int select_callback(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned int inlen, void*) {
    auto selected =
        select_application_protocol(std::string_view(reinterpret_cast<const char*>(in), inlen));
    if (!selected) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = reinterpret_cast<const unsigned char*>(selected->data());
    *outlen = static_cast<unsigned char>(selected->size());
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::optional<std::string_view> select_application_protocol(std::string_view client_list) {
    if (client_list.find(h2_entry) != std::string_view::npos) {
        // Without its length byte the entry is the bare name. The view points into a constant, so
        // the pointer that the callback gives OpenSSL stays valid after it returns.
        return h2_entry.substr(1);
    }
    if (client_list.find(http11_entry) != std::string_view::npos) {
        return http11_entry.substr(1);
    }
    return std::nullopt;
}

void install_alpn_selection(SSL_CTX* context) {
    SSL_CTX_set_alpn_select_cb(context, select_callback, nullptr);
}

}  // namespace ostiar::net
