// A small certificate authority made on the spot, and the TLS files the service reads, written to
// a directory of their own: a test builds real server contexts from them with build_tls_context.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/openssl_handles.hpp"
#include "net/tls/tls_context.hpp"

namespace ostiar::testing {

// A private key with the certificate for its public half; it can act as the signer in issue() or
// as the client in client_context().
struct Identity {
    core::EvpPkeyPtr key;
    core::X509Ptr certificate;
};

namespace pki_detail {

// Stops a test at the setup step that failed, named by `what`, instead of letting it fail later in
// a handshake for no visible reason.
inline void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(what);
    }
}

// Some values are worked out from the certificates in the context: "hash" needs the subject's
// public key, and "keyid" the issuer's subject key identifier. Both must therefore be in place
// before the call.
inline void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    // The certificate takes a copy, appended at the end (-1), so the extension made here still has
    // to be freed.
    check(extension != nullptr && X509_add_ext(certificate, extension, -1) == 1, "extension");
    X509_EXTENSION_free(extension);
}

// Leaves out the issuer, the extensions and the signature. Callers add them with the signature
// last, because it covers everything else.
inline Identity unsigned_identity(const std::string& common_name, long serial,
                                  long valid_seconds = 24 * 3600) {
    Identity made{core::EvpPkeyPtr(EVP_EC_gen("P-256")), core::X509Ptr(X509_new())};
    check(made.key && made.certificate, "key");
    X509* certificate = made.certificate.get();
    // The version field counts from zero, so 2 means v3, the version that allows extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    // Both offsets are seconds from now. With valid_seconds at -60 the certificate was valid from
    // an hour ago until a minute ago, so it is expired but still has a sensible period.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), valid_seconds);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    X509_set_pubkey(certificate, made.key.get());
    return made;
}

// Makes `made` a CA that signs certificates and revocation lists, signed by `issuer`: itself for
// a root, which then names no authority key.
inline void sign_as_ca(Identity& made, const Identity& issuer) {
    X509* certificate = made.certificate.get();
    X509* signer = issuer.certificate.get();
    X509_set_issuer_name(certificate, X509_get_subject_name(signer));
    add_extension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(certificate, signer, NID_subject_key_identifier, "hash");
    if (signer != certificate) {
        add_extension(certificate, signer, NID_authority_key_identifier, "keyid");
    }
    check(X509_sign(certificate, issuer.key.get(), EVP_sha256()) > 0, "sign CA");
}

inline std::string pem(X509* certificate) {
    core::BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "certificate PEM");
    char* data = nullptr;
    // The bytes belong to the BIO and have no terminating null, so they are copied by length
    // before the BIO is freed on return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Without a cipher or passphrase the key is written unencrypted, so it can be loaded without a
// prompt.
inline std::string pem(EVP_PKEY* key) {
    core::BioPtr bio(BIO_new(BIO_s_mem()));
    check(
        bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    // A file that could not be opened is caught here too, since the stream keeps its failed state.
    check(static_cast<bool>(out), "write");
}

}  // namespace pki_detail

// A self-signed CA that signs certificates and revocation lists.
inline Identity make_ca(const std::string& common_name) {
    Identity ca = pki_detail::unsigned_identity(common_name, 1);
    pki_detail::sign_as_ca(ca, ca);
    return ca;
}

// A certificate for `common_name` signed by `ca` (for a client or the server alike), valid from
// an hour ago for `valid_seconds` from now (negative: expired).
inline Identity issue(const Identity& ca, const std::string& common_name, long serial,
                      long valid_seconds = 24 * 3600) {
    Identity issued = pki_detail::unsigned_identity(common_name, serial, valid_seconds);
    X509* certificate = issued.certificate.get();
    // A verifier finds the CA by this name, so it must match the CA's subject as well as the
    // signature matching its key.
    X509_set_issuer_name(certificate, X509_get_subject_name(ca.certificate.get()));
    pki_detail::add_extension(certificate, ca.certificate.get(), NID_basic_constraints, "CA:FALSE");
    pki_detail::add_extension(certificate, ca.certificate.get(), NID_authority_key_identifier,
                              "keyid");
    // The CA's key signs, not the new one; the new key appears in the certificate only as its
    // public half.
    pki_detail::check(X509_sign(certificate, ca.key.get(), EVP_sha256()) > 0, "sign");
    return issued;
}

// An intermediate CA under `root`: signs certificates and revocation lists as a CA does, and a
// client below it sends it in its chain.
inline Identity make_intermediate(const Identity& root, const std::string& common_name,
                                  long serial) {
    Identity made = pki_detail::unsigned_identity(common_name, serial);
    pki_detail::sign_as_ca(made, root);
    return made;
}

// A certificate in PEM, as it is written beside a revocation list.
inline std::string certificate_pem(const Identity& identity) {
    return pki_detail::pem(identity.certificate.get());
}

// The CA's revocation list, in PEM, revoking these serial numbers (possibly none); current, or
// past its next update since `expired_days_ago` days.
inline std::string revocation_list(const Identity& ca, const std::vector<long>& serials,
                                   int expired_days_ago = 0) {
    using TimePtr = std::unique_ptr<ASN1_TIME, core::OpensslFree<ASN1_TIME_free>>;
    core::X509CrlPtr crl(X509_CRL_new());
    pki_detail::check(crl != nullptr, "CRL");
    X509_CRL_set_version(crl.get(), 1);  // v2
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.certificate.get()));
    const time_t now_seconds = time(nullptr);
    // Revocation is dated a minute back, so it is never in the future when the list is read.
    TimePtr now(ASN1_TIME_adj(nullptr, now_seconds, 0, -60));
    // With expired_days_ago at 3 the list was issued four days ago and ran out three days ago.
    // With 0 it was issued yesterday and has seven days left.
    TimePtr last(ASN1_TIME_adj(nullptr, now_seconds, -expired_days_ago - 1, 0));
    TimePtr next(
        ASN1_TIME_adj(nullptr, now_seconds, expired_days_ago > 0 ? -expired_days_ago : 7, 0));
    X509_CRL_set1_lastUpdate(crl.get(), last.get());
    X509_CRL_set1_nextUpdate(crl.get(), next.get());
    for (const long serial : serials) {
        X509_REVOKED* revoked = X509_REVOKED_new();
        ASN1_INTEGER* number = ASN1_INTEGER_new();
        ASN1_INTEGER_set(number, serial);
        // The entry copies both the number and the date, so the number is freed below and one date
        // serves all entries.
        X509_REVOKED_set_serialNumber(revoked, number);
        X509_REVOKED_set_revocationDate(revoked, now.get());
        ASN1_INTEGER_free(number);
        // The list takes over the entry itself here, which is why it is not freed.
        pki_detail::check(X509_CRL_add0_revoked(crl.get(), revoked) == 1, "revoke");
    }
    // Puts the entries in order of serial number; this has to come before signing, because the
    // signature covers them in their final order.
    X509_CRL_sort(crl.get());
    pki_detail::check(X509_CRL_sign(crl.get(), ca.key.get(), EVP_sha256()) > 0, "sign CRL");
    core::BioPtr bio(BIO_new(BIO_s_mem()));
    pki_detail::check(bio && PEM_write_bio_X509_CRL(bio.get(), crl.get()) == 1, "CRL PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The TLS files of one site in a directory of their own, removed with it; `context()` builds the
// server context from them as the service does.
class TlsFiles {
  public:
    // Writes the CA certificate, the server's key and its certificate under the file names the
    // service uses. Both directories are made first, since opening a file for writing does not
    // create its parent.
    TlsFiles(const Identity& ca, const Identity& server,
             const std::optional<std::string>& crl = std::nullopt) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ostiar-tls-XXXXXX").string();
        pki_detail::check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
        directory_ = pattern;
        std::filesystem::create_directory(directory_ / "ca");
        pki_detail::write_file(directory_ / net::ca_file_name,
                               pki_detail::pem(ca.certificate.get()));
        pki_detail::write_file(directory_ / net::key_file_name, pki_detail::pem(server.key.get()));
        pki_detail::write_file(directory_ / net::cert_file_name,
                               pki_detail::pem(server.certificate.get()));
        // Without a list no file is written at all, which is a different case from a list that
        // revokes nothing.
        if (crl) {
            pki_detail::write_file(directory_ / net::crl_file_name, *crl);
        }
    }
    ~TlsFiles() {
        // A removal that fails is ignored, because an exception leaving a destructor would end the
        // test program.
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    // A copy would name the same directory, and the first of the two to go would delete the files
    // of the other.
    TlsFiles(const TlsFiles&) = delete;
    TlsFiles& operator=(const TlsFiles&) = delete;

    core::SslContextPtr context() const { return net::build_tls_context(directory_); }

  private:
    std::filesystem::path directory_;
};

// A client context presenting `identity`, with `chain` (its issuer, when that is an intermediate
// CA) sent above it; it does not verify the server.
inline core::SslContextPtr client_context(const Identity& identity,
                                          const Identity* chain = nullptr) {
    core::SslContextPtr context(SSL_CTX_new(TLS_client_method()));
    pki_detail::check(context != nullptr, "client context");
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    pki_detail::check(SSL_CTX_use_certificate(context.get(), identity.certificate.get()) == 1 &&
                          SSL_CTX_use_PrivateKey(context.get(), identity.key.get()) == 1,
                      "client identity");
    if (chain != nullptr) {
        pki_detail::check(SSL_CTX_add1_chain_cert(context.get(), chain->certificate.get()) == 1,
                          "client chain");
    }
    return context;
}

}  // namespace ostiar::testing
