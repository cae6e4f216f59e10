// One HTTP/1.1 GET over the status socket.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace ostiar::status {

// The service could not be asked, or did not answer 200; what() says why.
struct Unreachable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The body of the answer to GET `target`. Bounded in time and size; throws Unreachable.
std::string fetch(const std::string& socket_path, std::string_view target);

}  // namespace ostiar::status
