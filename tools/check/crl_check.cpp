/*
 * Judges the revocation lists in ca/crl.pem as ostiar would at start, and reports what it finds.
 * check_crl reads the PEM text, parses its CRLs and the certificates beside them, and has the
 * service's own net functions match lists to signers. It then prints each list, explains a missing
 * signer, and looks at the dates of the lists that apply. A CRL is identified throughout by its
 * index in the parsed vector, so that vector must keep its order. The OpenSSL error queue is
 * shared state: helpers that expect a failure clear it, so that a later call does not read a stale
 * error.
 */
#include "crl_check.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/file_text.hpp"
#include "core/openssl_errors.hpp"
#include "core/openssl_handles.hpp"
#include "net/tls/revocation_list.hpp"
#include "net/tls/tls_context.hpp"
#include "x509_text.hpp"

namespace ostiar::check {

namespace {

constexpr const char* make_anew =
    "make it anew with `ostiar-pki revoke`, or remove it, then restart ostiar";

// The file's text, as the service reads it: never waits. None (with the reason) when it cannot
// be read.
std::optional<std::string> read_crl_file(std::string& failure) {
    // The exception becomes an empty optional plus a text, because check_crl has one message for a
    // file that cannot be read and one that cannot be parsed.
    try {
        return core::read_file_text(crl_file_name);
    } catch (const core::FileTextError& error) {
        failure = fmt::format("{}: {}", crl_file_name, error.what());
        return std::nullopt;
    }
}

// Every CRL of the PEM text, or nothing (with the reason) when it holds none or a block that does
// not parse.
std::vector<core::X509CrlPtr> read_crls(const std::string& text, std::string& failure) {
    std::vector<core::X509CrlPtr> crls;
    core::BioPtr file(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    // PEM_read_bio_X509_CRL passes over PEM blocks of other types, so certificates lying between
    // the lists do not end the loop. The null password callback is harmless as CRLs are not
    // encrypted.
    while (X509_CRL* crl = PEM_read_bio_X509_CRL(file.get(), nullptr, nullptr, nullptr)) {
        // The vector takes ownership at once, so the CRLs read so far are freed on the failure
        // returns below.
        crls.emplace_back(crl);
    }
    // The loop ends at the end of the file, which OpenSSL reports as a missing start line.
    const unsigned long last = ERR_peek_last_error();
    // Reaching the end and meeting a broken block both yield a null CRL; the last queued error
    // alone tells them apart. With two good lists and a damaged third, at_end is false and the
    // function returns nothing, not the first two.
    const bool at_end =
        ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    if (at_end) {
        // The missing start line is the normal end here; left in the queue, it would show up in
        // the error text of a later failure.
        ERR_clear_error();
        if (!crls.empty()) {
            return crls;
        }
        failure = "no PEM CRL in the file";
        return {};
    }
    failure = core::take_openssl_errors();
    return {};
}

// The first certificate of ca/ca.crt, the one the service trusts.
core::X509Ptr read_ca() {
    std::string text;
    try {
        text = core::read_file_text(net::ca_file_name);
    } catch (const core::FileTextError&) {
        return nullptr;  // reported where the service's own loading is checked
    }
    // PEM_read_bio_X509 is called once, so further certificates in the file are ignored. A parse
    // failure gives a null pointer, which check_crl takes as "no CA to judge by".
    core::BioPtr file(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    core::X509Ptr ca(file ? PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return ca;
}

// Tells why the CA's key does not account for a list: first the signature, then the name. The
// order matters, since the name message is meant for a list whose signature is good.
void check_signature(X509_CRL* crl, const X509* ca, Report& report) {
    EVP_PKEY* key = X509_get0_pubkey(ca);
    // X509_CRL_verify returns 1 for a good signature, 0 for a bad one and a negative number on
    // error, so the comparison with 1 covers both kinds of failure.
    if (key == nullptr || X509_CRL_verify(crl, key) != 1) {
        ERR_clear_error();
        report.error(
            fmt::format("{} is not signed by the CA in {}: ostiar refuses to start with it; {}",
                        crl_file_name, net::ca_file_name, make_anew));
        return;
    }
    // OpenSSL looks a CRL up by its issuer's name: one under another name would check nothing.
    if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(ca)) != 0) {
        report.error(fmt::format(
            "the issuer of {} ({}) is not the subject of {} ({}): its revocations would not be "
            "applied; {}",
            crl_file_name, name_text(X509_CRL_get_issuer(crl)), net::ca_file_name,
            name_text(X509_get_subject_name(ca)), make_anew));
    }
}

// Why the service refuses a list that neither the CA nor an intermediate CA of the file signed.
void report_unsigned(X509_CRL* crl, const X509* ca, const std::vector<core::X509Ptr>& certificates,
                     Report& report) {
    // The issuer name shows which message helps. If a certificate in the file has that name as its
    // subject, the list was meant to be that intermediate's; if none has, it is judged as a list
    // of the CA itself.
    for (const core::X509Ptr& certificate : certificates) {
        if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(certificate.get())) ==
            0) {
            report.error(fmt::format(
                "the list of {} in {} is not signed by an intermediate CA that the CA in {} "
                "issued (the certificate beside it in the file): ostiar refuses to start with "
                "it; {}",
                name_text(X509_CRL_get_issuer(crl)), crl_file_name, net::ca_file_name, make_anew));
            return;
        }
    }
    check_signature(crl, ca, report);
}

// Warns about the date of a list in use, and never raises an error, because an expired list does
// not stop the start.
void check_next_update(X509_CRL* crl, int warn_days, Report& report) {
    const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
    // The next update is an optional field of a CRL; without it there is no date to pass.
    if (next == nullptr) {
        return;
    }
    int days = 0;
    const bool have_days = days_until(next, days);
    // Expiry is tested before the remaining days, so that a list that ran out today is called
    // expired and not "in 0 days". The limit itself is outside the warning: with warn_days 30, a
    // list with 29 days left warns and one with 30 does not.
    if (X509_cmp_current_time(next) <= 0) {
        report.warning(fmt::format(
            "{} expired on {}: ostiar starts, with a warning, but the list is out of date; {}",
            crl_file_name, utc_text(next), make_anew));
    } else if (have_days && days < warn_days) {
        report.warning(fmt::format("{} expires on {}, in {} days; {}", crl_file_name,
                                   utc_text(next), days, make_anew));
    }
}

// OPENSSL_free is a macro and cannot be a template argument; this function gives OpensslFree
// something to name.
void openssl_free_text(char* text) {
    OPENSSL_free(text);
}

// "number 7, " when the list has a CRL number.
std::string number_text(X509_CRL* crl) {
    // X509_CRL_get_ext_d2i returns a newly allocated object, which the caller must free, or null
    // when the extension is absent.
    std::unique_ptr<ASN1_INTEGER, core::OpensslFree<ASN1_INTEGER_free>> number(
        static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr)));
    ERR_clear_error();
    if (!number) {
        return {};
    }
    // The number goes through a BIGNUM because a CRL number may be longer than any built-in
    // integer. A failed conversion at either step gives an empty text, and the line in show simply
    // lacks the number.
    std::unique_ptr<BIGNUM, core::OpensslFree<BN_free>> value(
        ASN1_INTEGER_to_BN(number.get(), nullptr));
    std::unique_ptr<char, core::OpensslFree<openssl_free_text>> text(value ? BN_bn2dec(value.get())
                                                                           : nullptr);
    return text ? fmt::format("number {}, ", text.get()) : std::string();
}

// Prints one line for a list whatever its state; the judging is left to the other functions. The
// role is appended directly after the count, so a non-empty one must begin with a space.
void show(X509_CRL* crl, std::string_view role, Report& report) {
    const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
    int days = 0;
    std::string next_text = "no next update";
    if (next != nullptr) {
        next_text = fmt::format("next update {}", utc_text(next));
        // A negative count is left out: for a list past its date the line shows the date alone.
        if (days_until(next, days) && days >= 0) {
            next_text += fmt::format(" ({} days left)", days);
        }
    }
    const STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl);
    // OpenSSL gives a null stack for a list without entries, which is valid and counts as 0
    // revoked certificates.
    const int count = revoked != nullptr ? sk_X509_REVOKED_num(revoked) : 0;
    report.info(fmt::format("  CRL: issuer {}, {}{}, {} revoked certificate{}{}",
                            name_text(X509_CRL_get_issuer(crl)), number_text(crl), next_text, count,
                            count == 1 ? "" : "s", role));
}

// What is checked against which list, as the service checks it: every link of a DCU's chain
// against its issuer's list, when the file holds that list.
void report_coverage(const std::vector<net::SignerLists>& groups, const X509* ca, Report& report) {
    std::vector<std::string> intermediates;
    bool has_ca_list = false;
    for (const net::SignerLists& group : groups) {
        // X509_cmp compares the certificates themselves, not the pointers, so the CA is recognised
        // even through another X509 object.
        if (X509_cmp(group.signer, ca) == 0) {
            has_ca_list = true;
        } else {
            intermediates.push_back(name_text(X509_get_subject_name(group.signer)));
        }
    }
    if (!has_ca_list) {
        report.info(
            fmt::format("  no list of the CA in {}: its DCUs and intermediate CAs are not "
                        "checked",
                        net::ca_file_name));
    }
    if (!intermediates.empty()) {
        report.info(fmt::format(
            "  the DCUs below the intermediate CA{} {} are checked against {} "
            "list{} here",
            intermediates.size() == 1 ? "" : "s", fmt::join(intermediates, "; "),
            intermediates.size() == 1 ? "its" : "their", intermediates.size() == 1 ? "" : "s"));
    }
    report.info(fmt::format(
        "  a DCU below {}intermediate CA is checked only through its chain (each intermediate "
        "against its issuer's list); add an intermediate CA's list to {} beside its certificate "
        "to check its DCUs",
        intermediates.empty() ? "an " : "another ", crl_file_name));
}

}  // namespace

// Must run with the checked directory as the working directory, since the file names are relative.
// Faults after the parse do not end it, so one run can report several.
void check_crl(int warn_days, Report& report) {
    std::error_code error;
    if (!std::filesystem::exists(crl_file_name, error)) {
        report.info(fmt::format("revocation: no {}, no certificate is revoked", crl_file_name));
        return;
    }
    std::string failure;
    const std::optional<std::string> text = read_crl_file(failure);
    // Whichever step fails fills the reason: without a text, read_crls is not called and the
    // reading error stays. A non-empty result therefore also proves that text has a value, which
    // the later uses of *text rely on.
    const std::vector<core::X509CrlPtr> crls =
        text ? read_crls(*text, failure) : std::vector<core::X509CrlPtr>{};
    if (crls.empty()) {
        report.error(
            fmt::format("{} is not a readable CRL ({}): ostiar refuses to start with it; {}",
                        crl_file_name, failure, make_anew));
        return;
    }
    report.info(fmt::format("revocation: {} holds {} CRL{}", crl_file_name, crls.size(),
                            crls.size() == 1 ? "" : "s"));
    const std::optional<std::vector<core::X509Ptr>> certificates = net::certificates_in(*text);
    if (!certificates) {
        report.error(fmt::format(
            "{} holds a certificate that cannot be read: ostiar refuses to start with it; {}",
            crl_file_name, make_anew));
    }
    const std::vector<core::X509Ptr> none;
    const std::vector<core::X509Ptr>& intermediates = certificates ? *certificates : none;
    const core::X509Ptr ca = read_ca();
    // The service uses one list of each signer, as it chooses it; only those lists' dates matter.
    std::vector<X509*> signers;
    // One entry for each CRL, null included, keeps signers in step with crls by index. The
    // pointers are borrowed, so ca and certificates must live as long as the groups are used.
    for (const core::X509CrlPtr& crl : crls) {
        signers.push_back(ca ? net::revocation_list_signer(crl.get(), ca.get(), intermediates)
                             : nullptr);
    }
    const std::vector<net::SignerLists> groups = net::lists_by_signer(crls, signers);
    for (std::size_t i = 0; i < crls.size(); ++i) {
        X509_CRL* crl = crls[i].get();
        const auto group =
            std::find_if(groups.begin(), groups.end(), [i](const net::SignerLists& candidate) {
                return std::find(candidate.lists.begin(), candidate.lists.end(), i) !=
                       candidate.lists.end();
            });
        const bool has_signer = group != groups.end();
        std::string_view role;
        // The role is worth telling when a signer has several lists. If lists 0 and 2 share a
        // signer and 2 applies, list 0 is shown as older and list 2 as the one that applies.
        if (has_signer && group->lists.size() > 1) {
            role = i == group->applies ? " (applies)" : " (older, not used)";
        }
        // Starting at -1 searches from the first extension, and a result below 0 means there is
        // none. This comes after the choice above so that a delta list is not called merely older.
        if (X509_CRL_get_ext_by_NID(crl, NID_delta_crl, -1) >= 0) {
            role = " (a delta list, not used)";
        }
        show(crl, role, report);
        // Without a CA certificate nothing can be said about signatures, so a missing signer is
        // not held against the list.
        if (ca && !has_signer) {
            report_unsigned(crl, ca.get(), intermediates, report);
        }
        if (has_signer && i == group->applies) {
            check_next_update(crl, warn_days, report);
        }
    }
    for (const net::SignerLists& group : groups) {
        // A signer whose lists are all deltas has none that applies, and the loop above gives no
        // error for it: those lists do have a signer.
        if (!group.applies) {
            report.error(fmt::format(
                "{} holds only delta revocation lists of {}: ostiar refuses to start with it; {}",
                crl_file_name, name_text(X509_get_subject_name(group.signer)), make_anew));
        }
    }
    if (ca) {
        report_coverage(groups, ca.get(), report);
    }
}

}  // namespace ostiar::check
