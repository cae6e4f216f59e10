// Revoked DCU and intermediate CA certificates: the CRLs that the installation's CA (and the
// intermediate CAs below it) published in ca/crl.pem, checked for every client chain once the file
// exists.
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

// The certificates in the PEM text of ca/crl.pem, in file order: those of the intermediate CAs
// whose lists stand beside them. None when one of them does not parse.
std::optional<std::vector<core::X509Ptr>> certificates_in(const std::string& text);

// The CA that issued and signed `crl`: `ca`, or an intermediate CA among `intermediates` that `ca`
// issued and signed. Null when neither did: such a list would let its signer lock DCUs out.
X509* revocation_list_signer(X509_CRL* crl, X509* ca,
                             const std::vector<core::X509Ptr>& intermediates);

// The lists of one signer, and which of them applies (newest_revocation_list among them).
struct SignerLists {
    X509* signer = nullptr;
    std::vector<std::size_t> lists;      // indexes into the file's lists, in file order
    std::optional<std::size_t> applies;  // none when it has only delta lists
};

// The file's lists grouped by their signers (`signers[i]` signed `crls[i]`), in the order each
// signer first appears. A list whose signer is null is in no group.
std::vector<SignerLists> lists_by_signer(const std::vector<core::X509CrlPtr>& crls,
                                         const std::vector<X509*>& signers);

// Adds to `store` the newest CRL of each signer in the PEM file at `path` (see
// newest_revocation_list): the CA's, and those of intermediate CAs that it issued whose
// certificates the file holds beside their lists. Turns on the revocation check of every link of
// a client's chain against its issuer's list; a link whose issuer has no list here is not checked
// (see verify_with_stale_revocation_lists). Nothing when the file does not exist. Throws
// FatalError when it cannot be read, holds no CRL, one that does not parse, one that neither the
// CA nor such an intermediate CA issued and signed, or only delta lists of a signer. A list that
// applies is still used outside its validity period; it then adds a line to `warnings`. Returns
// whether revocation is checked.
bool add_revocation_lists(X509_STORE* store, X509* ca, const std::filesystem::path& path,
                          std::vector<std::string>& warnings);

// The verification callback for a context whose store checks revocation: a CRL past its next
// update (or not valid yet) must not lock every DCU out, and a certificate whose issuer publishes
// no CRL here (one below an intermediate CA without a list in the file) is verified as without a
// CRL. A revoked certificate anywhere in the chain, and every other fault, is still refused.
int verify_with_stale_revocation_lists(int preverified, X509_STORE_CTX* context);

}  // namespace ostiar::net
