/*
 * Turns X.509 names and times into text or day counts through OpenSSL, with a fallback when a
 * conversion fails.
 */
#include "x509_text.hpp"

#include <ctime>

#include <fmt/format.h>

#include "core/openssl_handles.hpp"

namespace ostiar::check {

std::string name_text(const X509_NAME* name) {
    core::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) {
        return "?";
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's own memory and has no terminator, so it is copied by size before
    // the BIO is freed.
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : "(empty name)";
}

std::string utc_text(const ASN1_TIME* time) {
    std::tm parts{};
    if (ASN1_TIME_to_tm(time, &parts) != 1) {
        return "?";
    }
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", parts.tm_year + 1900,
                       parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

bool days_until(const ASN1_TIME* time, int& days) {
    int seconds = 0;
    // The null start time means now.
    return ASN1_TIME_diff(&days, &seconds, nullptr, time) == 1;
}

}  // namespace ostiar::check
