/*
 * Loads the CRL file into a certificate store and softens the resulting checks during
 * verification. add_revocation_lists drives the load: it reads one PEM text twice, for CRLs and
 * for certificates, finds the signer of each CRL, groups the lists by signer and adds one list per
 * group, setting the check flags last. Lists are passed around as indexes into the parsed vector,
 * so its order must not change in between. Verification needs verify_with_stale_revocation_lists
 * as the context's callback, since the flags alone make OpenSSL refuse chains with an expired or
 * absent list.
 */
#include "net/tls/revocation_list.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "core/file_text.hpp"
#include "core/openssl_errors.hpp"
#include "core/openssl_handles.hpp"
#include "core/openssl_time.hpp"
#include "core/startup_error.hpp"
#include "net/tls/tls_context.hpp"

namespace ostiar::net {

namespace {

// The file's text, or none when there is no such file: revocation is then not checked at all.
std::optional<std::string> read_if_present(const std::filesystem::path& path) {
    try {
        return core::read_file_text(path);
    } catch (const core::FileTextError& error) {
        // Only a missing file means no revocation. One that exists but cannot be opened, for lack
        // of permission say, must stop with an error, or revocation would be switched off
        // silently.
        if (error.error_number == ENOENT) {
            return std::nullopt;
        }
        throw core::FatalError(fmt::format("could not read {}: {}", path.string(), error.what()));
    }
}

std::vector<core::X509CrlPtr> parse_crls(const std::string& text,
                                         const std::filesystem::path& path) {
    core::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    std::vector<core::X509CrlPtr> crls;
    // The queue is read below both to recognise the end and to word the error, so it must hold
    // nothing from earlier calls.
    ERR_clear_error();
    // A null BIO skips the loop and ends in the throw, as a text without any CRL does.
    while (bio) {
        core::X509CrlPtr crl(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
        if (!crl) {
            // The end of the PEM blocks, after at least one CRL; anything else is a broken file.
            if (!crls.empty() && ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE) {
                // Reaching the end is normal, and its error must not stay queued for a later
                // OpenSSL call on this thread to be blamed for.
                ERR_clear_error();
                return crls;
            }
            break;
        }
        crls.push_back(std::move(crl));
    }
    throw core::FatalError(fmt::format("{} holds no revocation list that can be read: {}",
                                       path.string(), core::take_openssl_errors()));
}

using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, core::OpensslFree<ASN1_INTEGER_free>>;

// The decoded number is a new object that the caller owns. Null means that the extension is
// absent, repeated or cannot be decoded.
Asn1IntegerPtr crl_number(X509_CRL* crl) {
    return Asn1IntegerPtr(
        static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr)));
}

// Presence alone decides, whatever the extension holds. The call returns its position, where 0 is
// a valid one, or a negative value when there is none.
bool is_delta(X509_CRL* crl) {
    return X509_CRL_get_ext_by_NID(crl, NID_delta_crl, -1) >= 0;
}

// The validity period of the list that applies: one past its next update or not yet valid still
// applies, and says so.
void note_validity(X509_CRL* crl, const std::filesystem::path& path,
                   std::vector<std::string>& warnings) {
    const ASN1_TIME* next_update = X509_CRL_get0_nextUpdate(crl);
    // The next update is optional in a CRL, and a list without one never counts as expired. The
    // comparison is negative for a time that has passed and 0 for one that cannot be read, which
    // gives no warning.
    if (next_update != nullptr && X509_cmp_current_time(next_update) < 0) {
        warnings.push_back(fmt::format(
            "The revocation list {} expired on {}; its revocations still apply, renew it",
            path.string(), core::utc_text(next_update)));
    }
    const ASN1_TIME* last_update = X509_CRL_get0_lastUpdate(crl);
    if (X509_cmp_current_time(last_update) > 0) {
        warnings.push_back(
            fmt::format("The revocation list {} is not valid before {}; its revocations "
                        "apply already, check the clock",
                        path.string(), core::utc_text(last_update)));
    }
}

// Whether the certificate being checked is the self-signed top of the chain: the CA of the store.
bool is_trust_anchor(X509_STORE_CTX* context) {
    // Depth counts from the client's certificate at 0, so the top of a chain of 3 is at depth 2.
    // Being last is not enough: a chain can end in a certificate that is not self-signed, and a
    // revocation of that one must stand.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
    X509* current = X509_STORE_CTX_get_current_cert(context);
    return chain != nullptr && current != nullptr &&
           X509_STORE_CTX_get_error_depth(context) == sk_X509_num(chain) - 1 &&
           (X509_get_extension_flags(current) & EXFLAG_SS) != 0;
}

}  // namespace

std::optional<std::size_t> newest_revocation_list(const std::vector<core::X509CrlPtr>& crls) {
    std::vector<std::size_t> complete;
    // Indexed like crls, not like complete; the slots of delta lists stay null and are never
    // compared.
    std::vector<Asn1IntegerPtr> numbers(crls.size());
    bool all_numbered = true;
    for (std::size_t i = 0; i < crls.size(); ++i) {
        if (is_delta(crls[i].get())) {
            continue;
        }
        complete.push_back(i);
        numbers[i] = crl_number(crls[i].get());
        // One complete list without a number makes dates decide for all of them. Choosing the key
        // pair by pair could give a circular order, and the winner would depend on the position in
        // the file.
        all_numbered = all_numbered && numbers[i] != nullptr;
    }
    ERR_clear_error();  // an absent extension may leave a note behind
    if (complete.empty()) {
        return std::nullopt;
    }
    std::size_t best = complete.front();
    for (const std::size_t i : complete) {
        // With numbers 7 (last update in March) and 9 (January), 9 wins despite its older date. If
        // either had no number, the March list would win. Equal numbers fall back to the date as
        // well.
        int order = all_numbered ? ASN1_INTEGER_cmp(numbers[i].get(), numbers[best].get()) : 0;
        if (order == 0) {
            order = ASN1_TIME_compare(X509_CRL_get0_lastUpdate(crls[i].get()),
                                      X509_CRL_get0_lastUpdate(crls[best].get()));
        }
        // Accepting a tie lets the later of equals win. A date that cannot be read compares as -2
        // and leaves the best so far in place.
        if (order >= 0) {
            best = i;
        }
    }
    assert(!is_delta(crls[best].get()));
    return best;
}

// An empty vector is a normal result, for a file with lists only; callers must tell it from
// nullopt, which means a failure.
std::optional<std::vector<core::X509Ptr>> certificates_in(const std::string& text) {
    core::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) {
        return std::nullopt;
    }
    std::vector<core::X509Ptr> certificates;
    ERR_clear_error();
    // Reading skips the blocks of other kinds (the lists); it ends at a missing start line.
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        certificates.emplace_back(certificate);
    }
    const unsigned long last = ERR_peek_last_error();
    // Reason codes are unique only within one OpenSSL library, so the library is compared too.
    if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return std::nullopt;
    }
    ERR_clear_error();
    return certificates;
}

// The result is borrowed: it is `ca` itself or an element of `intermediates`, which must outlive
// its use.
X509* revocation_list_signer(X509_CRL* crl, X509* ca,
                             const std::vector<core::X509Ptr>& intermediates) {
    // Both tests are needed: a name can be copied by anyone, and a key alone does not show that
    // the list was issued under this CA's name.
    const auto signed_by = [crl](X509* issuer) {
        return X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(issuer)) == 0 &&
               X509_CRL_verify(crl, X509_get0_pubkey(issuer)) == 1;
    };
    X509* signer = nullptr;
    if (signed_by(ca)) {
        signer = ca;
    }
    for (const core::X509Ptr& intermediate : intermediates) {
        if (signer != nullptr) {
            break;
        }
        // X509_check_issued compares names and key identifiers without verifying the signature,
        // hence X509_verify after it. Only direct children of `ca` pass: if it issued A and A
        // issued B, a list signed by B finds no signer, even with both certificates in the file.
        X509* candidate = intermediate.get();
        // Only a CA that the installation's CA made may revoke what it issued.
        if (X509_check_issued(ca, candidate) == X509_V_OK &&
            X509_verify(candidate, X509_get0_pubkey(ca)) == 1 && X509_check_ca(candidate) >= 1 &&
            signed_by(candidate)) {
            signer = candidate;
        }
    }
    // Candidates that did not match may have queued errors, though a mismatch is an ordinary
    // outcome here.
    ERR_clear_error();
    return signer;
}

std::vector<SignerLists> lists_by_signer(const std::vector<core::X509CrlPtr>& crls,
                                         const std::vector<X509*>& signers) {
    assert(crls.size() == signers.size());
    std::vector<SignerLists> groups;
    for (std::size_t i = 0; i < crls.size(); ++i) {
        if (signers[i] == nullptr) {
            continue;
        }
        // X509_cmp compares the certificates and not the pointers, so two copies of one
        // certificate share a group.
        auto group = std::find_if(groups.begin(), groups.end(), [&](const SignerLists& known) {
            return X509_cmp(known.signer, signers[i]) == 0;
        });
        if (group == groups.end()) {
            group = groups.insert(groups.end(), SignerLists{signers[i], {}, std::nullopt});
        }
        group->lists.push_back(i);
    }
    for (SignerLists& group : groups) {
        std::vector<core::X509CrlPtr> own;
        for (const std::size_t i : group.lists) {
            // Each pointer in `own` frees its list at the end of the round, so it needs a
            // reference of its own; without it the lists in `crls` would be left dangling.
            X509_CRL_up_ref(crls[i].get());
            own.emplace_back(crls[i].get());
        }
        if (const std::optional<std::size_t> newest = newest_revocation_list(own)) {
            // The result is a position in `own` and has to be mapped back: with group.lists {1,
            // 4}, newest 1 means list 4 of the file.
            group.applies = group.lists[*newest];
        }
    }
    return groups;
}

bool add_revocation_lists(X509_STORE* store, X509* ca, const std::filesystem::path& path,
                          std::vector<std::string>& warnings) {
    const std::optional<std::string> text = read_if_present(path);
    if (!text) {
        return false;
    }
    const std::vector<core::X509CrlPtr> crls = parse_crls(*text, path);
    const std::optional<std::vector<core::X509Ptr>> intermediates = certificates_in(*text);
    if (!intermediates) {
        throw core::FatalError(
            fmt::format("{} holds a certificate that cannot be read", path.string()));
    }
    std::vector<X509*> signers;
    for (const core::X509CrlPtr& crl : crls) {
        signers.push_back(revocation_list_signer(crl.get(), ca, *intermediates));
        // One list without an accepted signer refuses the whole file, even when the others are
        // good, and before the store is touched.
        if (signers.back() == nullptr) {
            throw core::FatalError(fmt::format(
                "the revocation list in {} is not signed by the CA of {}, nor by an intermediate "
                "CA that it issued whose certificate the file holds",
                path.string(), ca_file_name));
        }
    }
    for (const SignerLists& group : lists_by_signer(crls, signers)) {
        if (!group.applies) {
            throw core::FatalError(fmt::format(
                "{} holds only delta revocation lists of {}, which are not used; add its "
                "complete list",
                path.string(), group.signer == ca ? "the CA" : "an intermediate CA"));
        }
        // Borrowed from `crls`; the store takes its own reference when the list is added, so it
        // outlives this function.
        X509_CRL* applies = crls[*group.applies].get();
        note_validity(applies, path, warnings);
        // The store gets this list alone of its signer's, so that OpenSSL cannot pick an older
        // one.
        if (X509_STORE_add_crl(store, applies) != 1) {
            throw core::FatalError(fmt::format("could not add the revocation list of {}: {}",
                                               path.string(), core::take_openssl_errors()));
        }
    }
    // Every link of the chain, so that a revoked intermediate CA refuses what it issued. The trust
    // anchor itself is never taken as revoked (see verify_with_stale_revocation_lists).
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    return true;
}

// OpenSSL calls this with its verdict on a certificate, and again for each fault it finds.
// Returning 1 continues the verification, 0 ends it as failed.
int verify_with_stale_revocation_lists(int preverified, X509_STORE_CTX* context) {
    if (preverified == 1) {
        return 1;
    }
    switch (X509_STORE_CTX_get_error(context)) {
        // Passing over a list's dates does not skip its entries: OpenSSL goes on to look the
        // certificate up in that list, and a revoked one comes back here as
        // X509_V_ERR_CERT_REVOKED.
        case X509_V_ERR_CRL_HAS_EXPIRED:
        case X509_V_ERR_CRL_NOT_YET_VALID:
        case X509_V_ERR_UNABLE_TO_GET_CRL:
            // The error is reset as well because it outlasts the callback: the verification result
            // read afterwards would otherwise still report the fault.
            X509_STORE_CTX_set_error(context, X509_V_OK);
            return 1;
        case X509_V_ERR_CERT_REVOKED:
            // The CA's own list does not revoke the CA: a serial number it lists is one of its
            // DCUs'. Checking every link would otherwise check the trust anchor too.
            if (is_trust_anchor(context)) {
                X509_STORE_CTX_set_error(context, X509_V_OK);
                return 1;
            }
            return 0;
        default:
            return 0;
    }
}

}  // namespace ostiar::net
