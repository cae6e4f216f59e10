// Until the workers can take a new context: the context is kept alive and ready, but the workers
// go on handshaking with the one they were started with. The TLS swap replaces this file.
#include <vector>

#include "net/alpn.hpp"
#include "net/server.hpp"

namespace ostiar::net {

void Server::replace_tls_context(SslContextPtr context) {
    static std::vector<SslContextPtr> kept;
    install_alpn_selection(context.get());
    kept.push_back(std::move(context));
}

}  // namespace ostiar::net
