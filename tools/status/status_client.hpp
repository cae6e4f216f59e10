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

struct Answer {
    unsigned status = 0;
    std::string status_line;  // "HTTP/1.1 404 Not Found"
    std::string body;
};

// Any answer, whatever its status; throws Unreachable only when there is none. POST goes without
// a body.
Answer ask(const std::string& socket_path, std::string_view method, std::string_view target);

}  // namespace ostiar::status
