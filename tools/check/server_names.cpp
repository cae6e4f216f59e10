/*
 * Reads the IP addresses and DNS names of a certificate's subjectAltName and looks for one that
 * leads to the configured listen address. read_names() collects them in a ServerNames, which
 * serves both the printed listing and the comparison. The comparison goes from cheap to costly:
 * raw IPv4 bytes first, then a resolver lookup per DNS name until one matches. Without a
 * configuration, or with the wildcard address, the names are listed but not compared.
 */
#include "server_names.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <openssl/x509v3.h>

#include "core/openssl_handles.hpp"
#include "core/startup_error.hpp"

namespace ostiar::check {

namespace {

using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, core::OpensslFree<GENERAL_NAMES_free>>;
using Ipv4 = std::array<unsigned char, 4>;

// An IPv4 entry is kept twice: as text in ips for the report and as bytes in ipv4s for the
// comparison. An IPv6 entry is in ips alone, so it is listed but cannot match server.ip.
struct ServerNames {
    std::vector<std::string> ips;  // as text, IPv6 included
    std::vector<Ipv4> ipv4s;
    std::vector<std::string> dns;
};

std::string ip_text(const ASN1_OCTET_STRING* ip) {
    // The certificate stores the bare address bytes, so the length alone tells the family: 4 is
    // IPv4, 16 is IPv6. Other lengths give 0 and end as "?", before inet_ntop() could read past
    // the data.
    const int family = ip->length == 4 ? AF_INET : ip->length == 16 ? AF_INET6 : 0;
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (family == 0 || inet_ntop(family, ip->data, text.data(), text.size()) == nullptr) {
        return "?";
    }
    return text.data();
}

ServerNames read_names(const X509* certificate) {
    ServerNames names;
    GeneralNamesPtr entries(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    // entries is null when the extension is absent or cannot be decoded; the loop then does
    // nothing and the caller sees empty lists.
    for (int i = 0; entries && i < sk_GENERAL_NAME_num(entries.get()); ++i) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(entries.get(), i);
        if (entry->type == GEN_IPADD) {
            names.ips.push_back(ip_text(entry->d.iPAddress));
            if (entry->d.iPAddress->length == 4) {
                Ipv4 ip{};
                std::memcpy(ip.data(), entry->d.iPAddress->data, ip.size());
                names.ipv4s.push_back(ip);
            }
        } else if (entry->type == GEN_DNS) {
            const ASN1_IA5STRING* dns = entry->d.dNSName;
            // An ASN.1 string carries its own length, so the text is taken by length rather than
            // up to a terminator.
            names.dns.emplace_back(reinterpret_cast<const char*>(dns->data),
                                   static_cast<std::size_t>(dns->length));
        }
    }
    return names;
}

// Whether the name resolves, through this host's resolver, to the address.
bool resolves_to(const std::string& name, const Ipv4& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A wildcard such as *.example.org is a pattern, not a host to look up, so it counts as no
    // match without asking the resolver.
    if (name.find('*') != std::string::npos ||
        getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) {
        return false;
    }
    bool match = false;
    for (const addrinfo* entry = found; entry != nullptr && !match; entry = entry->ai_next) {
        // The hints ask for AF_INET alone, which is why each result can be read as a sockaddr_in.
        // sin_addr is in network order like address, so the bytes compare directly.
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        match = std::memcmp(&ipv4->sin_addr, address.data(), address.size()) == 0;
    }
    freeaddrinfo(found);
    return match;
}

std::string listing(const ServerNames& names) {
    std::vector<std::string> parts;
    for (const std::string& ip : names.ips) {
        parts.push_back(fmt::format("IP {}", ip));
    }
    for (const std::string& dns : names.dns) {
        parts.push_back(fmt::format("DNS {}", dns));
    }
    return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace

void check_server_names(const X509* certificate, const core::SystemConfig* config, Report& report) {
    const ServerNames names = read_names(certificate);
    // Tests ips rather than ipv4s, so a certificate with just an IPv6 address still gets past this
    // point.
    if (names.ips.empty() && names.dns.empty()) {
        report.error(
            "cert.pem names no IP address or DNS name (subjectAltName): DCUs that check the "
            "server's name refuse it; make it anew with `ostiar-pki server DIR --ip ADDRESS`");
        return;
    }
    report.info(fmt::format("  server certificate names: {}", listing(names)));
    if (config == nullptr) {
        return;
    }
    core::SocketAddressV4 listen;
    try {
        listen = config->get_server_ip();
    } catch (const core::ConfigError&) {
        return;  // loading the configuration has reported it
    }
    if (listen.octets == Ipv4{0, 0, 0, 0}) {
        report.info("  server.ip is 0.0.0.0: DCUs must connect to one of the names above");
        return;
    }
    for (const Ipv4& ip : names.ipv4s) {
        if (ip == listen.octets) {
            report.info(fmt::format("  cert.pem names server.ip {}", listen.ip_text()));
            return;
        }
    }
    for (const std::string& dns : names.dns) {
        if (resolves_to(dns, listen.octets)) {
            report.info(fmt::format("  cert.pem names {}, which resolves to server.ip {} here", dns,
                                    listen.ip_text()));
            return;
        }
    }
    report.error(fmt::format(
        "no name in cert.pem ({}) is server.ip {} or resolves to it here: DCUs that connect to "
        "{} and check the server's name refuse it; make cert.pem for that address "
        "(`ostiar-pki server DIR --ip {}`) or correct server.ip",
        listing(names), listen.ip_text(), listen.ip_text(), listen.ip_text()));
}

}  // namespace ostiar::check
