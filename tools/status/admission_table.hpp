// The admission table in force, as the service serves it on /admission, shown to people.
#pragma once

#include <string>
#include <string_view>

namespace ostiar::status {

// A first line with what the process can hold and when a handshake counts as stalled, a header,
// and one aligned line per rule: stage, reason, limit, action, refused so far, exemption. Throws
// std::runtime_error when the document is not one the service writes.
std::string render_admission(std::string_view json);

}  // namespace ostiar::status
