// The admission table the server runs with, for the status: written once when the listener is
// bound, read by the status thread.
#pragma once

#include <optional>

#include "net/admission/admission_policy.hpp"

namespace ostiar::net {

void publish_admission(const AdmissionTable& table);

// None before the server has bound its listener.
std::optional<AdmissionTable> admission_in_force();

}  // namespace ostiar::net
