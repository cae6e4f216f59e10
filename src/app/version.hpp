#pragma once

#include <string_view>

namespace ostiar::app {

// The release this binary was built from (the build's project version).
std::string_view version();

}  // namespace ostiar::app
