/*
 * Turns the command's options into what a connection needs: the server endpoint, the authority
 * text, the name to check in the server's certificate and the local address to connect from.
 * Unusable host or source values are thrown as std::runtime_error with a text for the user.
 */
#include "endpoint.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

namespace ostiar::dcusim {

namespace asio = boost::asio;

asio::ip::tcp::endpoint resolve_server(const Options& options) {
    boost::system::error_code error;
    // A literal address, IPv4 or IPv6, is used as it stands and skips the resolver.
    asio::ip::address address = asio::ip::make_address(options.host, error);
    if (!error) {
        return {address, options.port};
    }
    // The resolver needs a context to exist, but this blocking resolve() does not need it to run.
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    auto results = resolver.resolve(options.host, std::to_string(options.port), error);
    if (error || results.empty()) {
        throw std::runtime_error(fmt::format("cannot resolve {}: {}", options.host,
                                             error ? error.message() : std::string("no address")));
    }
    for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
            return entry.endpoint();  // DCU identities are IPv4, so prefer that
        }
    }
    return results.begin()->endpoint();
}

std::string authority_of(const Options& options) {
    // A colon in the host means an IPv6 literal, which needs brackets to keep its colons apart
    // from the port: ::1 and 8443 give [::1]:8443.
    bool v6 = options.host.find(':') != std::string::npos;
    return v6 ? fmt::format("[{}]:{}", options.host, options.port)
              : fmt::format("{}:{}", options.host, options.port);
}

ServerCheck server_check_of(const Options& options) {
    // Without an explicit server name, the host as the user gave it is checked, not the address it
    // resolved to.
    return make_server_check(options.server_name.empty() ? options.host : options.server_name,
                             options.insecure);
}

std::optional<asio::ip::address> source_address(const Options& options,
                                                const std::string& cert_file) {
    if (options.source.empty()) {
        // No value means that the socket is not bound and the system picks the source address.
        return std::nullopt;
    }
    std::string text = options.source;
    if (text == "cn") {
        if (cert_file.empty()) {
            throw std::runtime_error("--source cn needs a client certificate");
        }
        CertIdentity identity = read_cert_identity(cert_file);
        if (identity.address.empty()) {
            throw std::runtime_error(fmt::format("the common name '{}' of {} is not id@IPv4",
                                                 identity.common_name, cert_file));
        }
        text = identity.address;
    }
    boost::system::error_code error;
    asio::ip::address address = asio::ip::make_address(text, error);
    if (error) {
        throw std::runtime_error(fmt::format("'{}' is not an IP address", text));
    }
    return address;
}

}  // namespace ostiar::dcusim
