// The message from the places that see a DCU change state to the mail notifier.
#pragma once

#include <string>

namespace ostiar::dcu {

struct Notification {
    std::string subject;
    std::string body;

    bool operator==(const Notification&) const = default;
};

}  // namespace ostiar::dcu
