// OpenSSL reports failures through a per-thread error queue; callers turn it into text once.
#pragma once

#include <string>

namespace ostiar::core {

// OpenSSL's error queue as text (and cleared); "no OpenSSL error" when it is empty.
std::string take_openssl_errors();

}  // namespace ostiar::core
