// Where and how to connect, worked out once from the options: the server's address, the local
// source address, the server certificate check, and the Host / :authority text.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "options.hpp"
#include "tls_client.hpp"

namespace ostiar::dcusim {

// Throws std::runtime_error when the host cannot be resolved.
boost::asio::ip::tcp::endpoint resolve_server(const Options& options);

// "host:port", with brackets around an IPv6 address.
std::string authority_of(const Options& options);

ServerCheck server_check_of(const Options& options);

// The source address for a DCU with the given certificate: none, the address of --source, or
// with "--source cn" the address in the certificate's common name. Throws std::runtime_error.
std::optional<boost::asio::ip::address> source_address(const Options& options,
                                                       const std::string& cert_file);

}  // namespace ostiar::dcusim
