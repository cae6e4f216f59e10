/*
 * Gives each Failure value the fixed text that names it.
 */
#include "exchange.hpp"

namespace ostiar::dcusim {

std::string_view failure_name(Failure failure) {
    switch (failure) {
        case Failure::none:
            return "none";
        case Failure::connect:
            return "connect";
        case Failure::tls:
            return "tls";
        case Failure::timeout:
            return "timeout";
        case Failure::closed:
            return "closed";
        case Failure::protocol:
            return "protocol";
        case Failure::http_status:
            return "http_status";
        case Failure::body:
            return "body";
    }
    // Reached only by a value outside the enum; without a default label, compilers can warn when a
    // new Failure lacks its case.
    return "none";
}

}  // namespace ostiar::dcusim
