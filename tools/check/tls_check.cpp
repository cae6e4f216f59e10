/*
 * Builds the TLS context with the service's own code and then inspects what was loaded. A failure
 * to load is reported as the service's own start-up failure and ends the check. After that the
 * findings do not stop each other: key match, validity, names, client CA and key-exchange groups
 * are all looked at in one run, and the server chain too when a CA file is given. The certificates
 * examined are borrowed from the context, which lives until the end of the check. OpenSSL's error
 * queue is emptied after failed calls so that old entries do not turn up in a later message.
 */
#include "tls_check.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "core/openssl_errors.hpp"
#include "core/openssl_handles.hpp"
#include "core/startup_error.hpp"
#include "net/tls/key_exchange_groups.hpp"
#include "net/tls/tls_context.hpp"
#include "server_names.hpp"
#include "x509_text.hpp"

namespace ostiar::check {

namespace {

// Prints the certificate's subject and end of validity, reports it when it is not valid now, and
// warns when it ends within warn_days. `consequence` says what an invalid one breaks.
void check_validity(const char* label, const X509* certificate, int warn_days,
                    const char* consequence, Report& report) {
    const ASN1_TIME* not_before = X509_get0_notBefore(certificate);
    const ASN1_TIME* not_after = X509_get0_notAfter(certificate);
    int days = 0;
    const bool have_days = days_until(not_after, days);
    report.info(fmt::format("  {}: {}, valid until {}{}", label,
                            name_text(X509_get_subject_name(certificate)), utc_text(not_after),
                            have_days ? fmt::format(" ({} days left)", days) : ""));
    // X509_cmp_current_time gives -1 for a time that is past, 1 for a later one and 0 when it
    // cannot read the time, so an unreadable end date counts as expired. The warning comes last
    // because it only makes sense for a certificate valid now: with warn_days 30, 29 days left
    // warn and 30 do not; with 0 the warning never appears.
    if (X509_cmp_current_time(not_after) <= 0) {
        report.error(
            fmt::format("the {} expired on {}: {}", label, utc_text(not_after), consequence));
    } else if (X509_cmp_current_time(not_before) > 0) {
        report.error(fmt::format("the {} is not valid before {}: {}", label, utc_text(not_before),
                                 consequence));
    } else if (have_days && days < warn_days) {
        report.warning(
            fmt::format("the {} expires on {}, in {} days", label, utc_text(not_after), days));
    }
}

// The server chain as a DCU would check it: against the given CA file, for a TLS server.
void verify_against(const std::filesystem::path& ca_file, X509* certificate, STACK_OF(X509) * chain,
                    Report& report) {
    // Starts empty and gets only the given file, so the system's trusted CAs cannot make the chain
    // pass.
    core::X509StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_load_file(store.get(), ca_file.c_str()) != 1) {
        report.error(fmt::format("cannot load the CA file {}: {}", ca_file.string(),
                                 core::take_openssl_errors()));
        return;
    }
    // Declared after the store that it points to, so it is destroyed first. It borrows the
    // certificate and the chain as well; a null chain just means that no intermediates are
    // offered.
    core::X509StoreContextPtr context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), certificate, chain) != 1 ||
        X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER) != 1) {
        report.error(fmt::format("cannot verify cert.pem: {}", core::take_openssl_errors()));
        return;
    }
    if (X509_verify_cert(context.get()) == 1) {
        report.info(fmt::format("  cert.pem verifies against {}", ca_file.string()));
        return;
    }
    // The reason is kept in the context, not in the error queue, so clearing the queue does not
    // lose it.
    const int reason = X509_STORE_CTX_get_error(context.get());
    ERR_clear_error();
    report.error(
        fmt::format("cert.pem does not verify against {}: {}; DCUs that trust this CA "
                    "will refuse the server",
                    ca_file.string(), X509_verify_cert_error_string(reason)));
}

// Checks the first certificate of the store that client certificates are verified with. The store
// is borrowed from the context, but the list is a new one that holds its own references, so it
// must be freed, and ca is valid only as long as the list. The self-signed test is called with 0,
// which compares names and key identifiers without verifying the signature; a result of -1, an
// error, is treated like a no.
void check_client_ca(SSL_CTX* context, int warn_days, Report& report) {
    X509_STORE* store = nullptr;
    SSL_CTX_get0_verify_cert_store(context, &store);
    core::X509StackPtr certificates(store ? X509_STORE_get1_all_certs(store) : nullptr);
    if (!certificates || sk_X509_num(certificates.get()) == 0) {
        report.error("the client CA store of the TLS context is empty");
        return;
    }
    X509* ca = sk_X509_value(certificates.get(), 0);
    check_validity("CA certificate (ca/ca.crt)", ca, warn_days,
                   "every DCU certificate will be refused", report);
    // OpenSSL's default verification accepts a chain only when it ends in a self-signed
    // certificate of the store.
    if (X509_self_signed(ca, 0) != 1) {
        ERR_clear_error();
        report.error(
            "ca/ca.crt is not a self-signed root: DCU certificates will be refused, since a "
            "chain must end in a self-signed certificate of the store");
    }
}

// The host's OpenSSL configuration can put a slow group first, and the service follows it.
void check_groups(SSL_CTX* context, Report& report) {
    const std::vector<std::string> groups = net::key_exchange_groups(context);
    report.info(fmt::format("  {}", net::key_exchange_groups_line(groups)));
    // An empty list gives no warning, and front() below needs at least one element.
    if (!groups.empty() && !net::prefers_fast_group(groups)) {
        report.warning(fmt::format(
            "the first key-exchange group is {}, not X25519 or P-256: DCUs that offer it make "
            "every full handshake pay for it (a P-384 exchange costs about 20 times an X25519 "
            "one, and doubles the server's CPU per handshake); set [tls] groups = "
            "\"X25519:P-256\" or change the Groups line of the host's OpenSSL configuration",
            groups.front()));
    }
}

}  // namespace

void check_tls(const std::optional<std::filesystem::path>& ca_file, int warn_days,
               const core::SystemConfig* config, Report& report) {
    core::SslContextPtr context;
    // The service ends in two ways, and each is reproduced with its own status and text:
    // FatalError with 101 and the bare message, StartupError with 1 and the prefix `Error: `.
    try {
        net::TlsContextOptions options;
        if (config != nullptr) {
            options = net::read_tls_context_options(config->tls);
        }
        // The files are read from the current directory, so the caller has to be in the checked
        // directory by now. Without a configuration the default options are used, which lets the
        // files be checked even when ostiar_conf.toml did not load.
        context = net::build_tls_context(".", nullptr, options);
    } catch (const core::FatalError& error) {
        report.service_failure(101, error.what());
        return;
    } catch (const core::StartupError& error) {
        report.service_failure(1, fmt::format("Error: {}", error.what()));
        return;
    }
    report.info(fmt::format("TLS: {}, {} and {} load as the service loads them", net::ca_file_name,
                            net::key_file_name, net::cert_file_name));

    X509* certificate = SSL_CTX_get0_certificate(context.get());
    if (certificate == nullptr) {
        report.error("the TLS context holds no server certificate");
        return;
    }
    // Loading a certificate that does not match the key already loaded makes OpenSSL drop the
    // key silently; the service would start and fail every handshake.
    if (SSL_CTX_check_private_key(context.get()) == 1) {
        report.info("  key.pem belongs to the certificate in cert.pem");
    } else {
        ERR_clear_error();
        report.error(
            "key.pem does not belong to the certificate in cert.pem: ostiar would start, but "
            "every TLS handshake would fail");
    }
    check_validity("server certificate (cert.pem)", certificate, warn_days,
                   "DCUs will refuse the server", report);
    check_server_names(certificate, config, report);
    check_client_ca(context.get(), warn_days, report);
    check_groups(context.get(), report);

    if (ca_file) {
        // Stays null when the context has no chain set; like the certificate, the chain belongs to
        // the context and is not freed here.
        STACK_OF(X509)* chain = nullptr;
        SSL_CTX_get0_chain_certs(context.get(), &chain);
        verify_against(*ca_file, certificate, chain, report);
    }
}

}  // namespace ostiar::check
