// Revoked DCU certificates: the CRLs that the installation's CA published in ca/crl.pem, checked
// for every client certificate once the file exists.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace ostiar::net {

// Adds every CRL of the PEM file at `path` to `store` and turns on the revocation check of the
// client's own certificate (the CA is a root, so nothing above it is checked). Nothing when the
// file does not exist. Throws FatalError when it cannot be read, holds no CRL or one that does not
// parse, or holds one not issued and signed by `ca`. A CRL outside its validity period is still
// used; it adds a line to `warnings`. Returns whether revocation is checked.
bool add_revocation_lists(X509_STORE* store, X509* ca, const std::filesystem::path& path,
                          std::vector<std::string>& warnings);

// The verification callback for a context whose store checks revocation: a CRL past its next
// update (or not valid yet) must not lock every DCU out, and a certificate whose issuer publishes
// no CRL here (one below an intermediate) is verified as without a CRL. A revoked certificate, and
// every other fault, is still refused.
int verify_with_stale_revocation_lists(int preverified, X509_STORE_CTX* context);

}  // namespace ostiar::net
