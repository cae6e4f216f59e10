/*
 * Loads the CRLs of a PEM file into a certificate store and supplies the callback that softens
 * verification against them. add_revocation_lists drives the loading: it reads the text, parses
 * the blocks, checks who signed each list, picks one and notes its validity. Only then does it
 * touch the store, so an error up to that point leaves the store unchanged. The callback runs
 * later, during verification, and keeps a list usable outside its validity period.
 */
#include "net/revocation_list.hpp"

#include <cassert>
#include <cerrno>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "core/file_text.hpp"
#include "core/openssl_errors.hpp"
#include "core/openssl_handles.hpp"
#include "core/openssl_time.hpp"
#include "core/startup_error.hpp"
#include "net/tls_context.hpp"

namespace ostiar::net {

namespace {

// The file's text, or none when there is no such file: revocation is then not checked at all.
std::optional<std::string> read_if_present(const std::filesystem::path& path) {
    try {
        return core::read_file_text(path);
    } catch (const core::FileTextError& error) {
        // Only a missing file means no revocation check. One that exists but cannot be read, for
        // lack of permission say, is fatal, so the check is not silently turned off.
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
    // Older errors left in the queue would otherwise end up in the message below.
    ERR_clear_error();
    while (bio) {
        core::X509CrlPtr crl(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
        if (!crl) {
            // The end of the PEM blocks, after at least one CRL; anything else is a broken file.
            if (!crls.empty() && ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                return crls;
            }
            // A damaged third block after two good ones also ends here: the file is refused as a
            // whole, since the lost list might have been the newest.
            break;
        }
        crls.push_back(std::move(crl));
    }
    throw core::FatalError(fmt::format("{} holds no revocation list that can be read: {}",
                                       path.string(), core::take_openssl_errors()));
}

using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, core::OpensslFree<ASN1_INTEGER_free>>;

// Null when the extension is absent or cannot be decoded; the caller owns the result.
Asn1IntegerPtr crl_number(X509_CRL* crl) {
    return Asn1IntegerPtr(
        static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr)));
}

bool is_delta(X509_CRL* crl) {
    return X509_CRL_get_ext_by_NID(crl, NID_delta_crl, -1) >= 0;
}

// The validity period of the list that applies: one past its next update or not yet valid still
// applies, and says so.
void note_validity(X509_CRL* crl, const std::filesystem::path& path,
                   std::vector<std::string>& warnings) {
    const ASN1_TIME* next_update = X509_CRL_get0_nextUpdate(crl);
    // The next update is optional in a CRL. The comparison gives 0 for a time it cannot read,
    // which adds no warning.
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

}  // namespace

std::optional<std::size_t> newest_revocation_list(const std::vector<core::X509CrlPtr>& crls) {
    std::vector<std::size_t> complete;
    // Parallel to crls: the slots of delta lists stay null and are not read, as the choice below
    // goes through `complete` only.
    std::vector<Asn1IntegerPtr> numbers(crls.size());
    bool all_numbered = true;
    for (std::size_t i = 0; i < crls.size(); ++i) {
        if (is_delta(crls[i].get())) {
            continue;
        }
        complete.push_back(i);
        numbers[i] = crl_number(crls[i].get());
        all_numbered = all_numbered && numbers[i] != nullptr;
    }
    ERR_clear_error();  // an absent extension may leave a note behind
    if (complete.empty()) {
        return std::nullopt;
    }
    std::size_t best = complete.front();
    for (const std::size_t i : complete) {
        // One list without a number makes all of them compare by date, so that a single order
        // holds for the whole file. With numbers 7, 9 and 9, the second beats the first, and the
        // third beats the second unless its last update is earlier.
        int order = all_numbered ? ASN1_INTEGER_cmp(numbers[i].get(), numbers[best].get()) : 0;
        if (order == 0) {
            order = ASN1_TIME_compare(X509_CRL_get0_lastUpdate(crls[i].get()),
                                      X509_CRL_get0_lastUpdate(crls[best].get()));
        }
        if (order >= 0) {
            best = i;
        }
    }
    assert(!is_delta(crls[best].get()));
    return best;
}

bool add_revocation_lists(X509_STORE* store, X509* ca, const std::filesystem::path& path,
                          std::vector<std::string>& warnings) {
    const std::optional<std::string> text = read_if_present(path);
    if (!text) {
        return false;
    }
    const std::vector<core::X509CrlPtr> crls = parse_crls(*text, path);
    // Every list is checked before one is chosen, so a foreign list fails the file even if it
    // would not have been the newest.
    for (const core::X509CrlPtr& crl : crls) {
        // A list from anyone else would let its signer lock DCUs out.
        if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(ca)) != 0 ||
            X509_CRL_verify(crl.get(), X509_get0_pubkey(ca)) != 1) {
            ERR_clear_error();
            throw core::FatalError(
                fmt::format("the revocation list in {} is not signed by the CA of {}",
                            path.string(), ca_file_name));
        }
    }
    const std::optional<std::size_t> newest = newest_revocation_list(crls);
    if (!newest) {
        throw core::FatalError(fmt::format(
            "{} holds only delta revocation lists, which are not used; add the CA's complete list",
            path.string()));
    }
    // Borrowed from crls; the store takes a reference of its own, so the list outlives this
    // function.
    X509_CRL* applies = crls[*newest].get();
    note_validity(applies, path, warnings);
    // The store gets this list alone, so that OpenSSL cannot pick an older one.
    if (X509_STORE_add_crl(store, applies) != 1) {
        throw core::FatalError(fmt::format("could not add the revocation list of {}: {}",
                                           path.string(), core::take_openssl_errors()));
    }
    // The client's own certificate only: the CA above it is a root.
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
    return true;
}

// OpenSSL calls this for each fault it finds, and returning 1 lets the verification go on. A
// certificate revoked by an expired list thus passes here for the expiry, then comes back with the
// revocation and is refused.
int verify_with_stale_revocation_lists(int preverified, X509_STORE_CTX* context) {
    if (preverified == 1) {
        return 1;
    }
    switch (X509_STORE_CTX_get_error(context)) {
        case X509_V_ERR_CRL_HAS_EXPIRED:
        case X509_V_ERR_CRL_NOT_YET_VALID:
        case X509_V_ERR_UNABLE_TO_GET_CRL:
            // Without this the tolerated fault would remain as the verification result although
            // the verification passed.
            X509_STORE_CTX_set_error(context, X509_V_OK);
            return 1;
        default:
            return 0;
    }
}

}  // namespace ostiar::net
