/*
 * Goes through a broken-down std::tm, so both ASN.1 time encodings print in one layout.
 */
#include "core/openssl_time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace ostiar::core {

std::string utc_text(const ASN1_TIME* time) {
    std::tm parts{};
    // Null is tested first because ASN1_TIME_to_tm would take it as the current time.
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
        return "?";
    }
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", parts.tm_year + 1900,
                       parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

}  // namespace ostiar::core
