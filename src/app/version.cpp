/*
 * Returns the build-supplied OSTIAR_VERSION macro as a view, without copying.
 */
#include "app/version.hpp"

namespace ostiar::app {

std::string_view version() {
    return OSTIAR_VERSION;
}

}  // namespace ostiar::app
