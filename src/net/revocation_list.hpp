// Revoked DCU certificates: the CRLs that the installation's CA published in ca/crl.pem, checked
// for every client certificate once the file exists.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/openssl_handles.hpp"

namespace ostiar::net {

// Which of several CRLs of the CA applies: the newest complete one, and no other. Left to itself
// OpenSSL would pick a list valid in time over a newer expired one, and so lift revocations that
// the newer list still holds. Newest means the highest CRL number when every complete list has
// one, else the latest last update; of equals, the one later in the file. Delta lists are never
// chosen (they are not used). None when there is no complete list.
std::optional<std::size_t> newest_revocation_list(const std::vector<core::X509CrlPtr>& crls);

// Adds the newest CRL of the PEM file at `path` (see newest_revocation_list) to `store` and turns
// on the revocation check of the client's own certificate (the CA is a root, so nothing above it
// is checked). Nothing when the file does not exist. Throws FatalError when it cannot be read,
// holds no CRL, one that does not parse, one not issued and signed by `ca`, or only delta lists.
// The list that applies is still used outside its validity period; it then adds a line to
// `warnings`. Returns whether revocation is checked.
bool add_revocation_lists(X509_STORE* store, X509* ca, const std::filesystem::path& path,
                          std::vector<std::string>& warnings);

// The verification callback for a context whose store checks revocation: a CRL past its next
// update (or not valid yet) must not lock every DCU out, and a certificate whose issuer publishes
// no CRL here (one below an intermediate) is verified as without a CRL. A revoked certificate, and
// every other fault, is still refused.
int verify_with_stale_revocation_lists(int preverified, X509_STORE_CTX* context);

}  // namespace ostiar::net
