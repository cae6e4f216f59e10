// Whether this host holds the service address, watched for the notifier: of a standby pair only
// the host that holds it serves the DCUs and mails about them. The look itself is injected, so
// this layer knows no interfaces.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace ostiar::supervision {

inline constexpr std::chrono::seconds serving_watch_period{1};

// True: the address is this host's now. None: it could not be told (the last answer stands).
using AddressCheck = std::function<std::optional<bool>()>;

struct ServingWatch {
    std::string address;  // as the log lines name it
    AddressCheck check;
    std::function<void(bool serving)> changed;  // needed from the first poll on
    bool serving = true;
};

// The first look, at the start: sets `serving` (true when it cannot be told, as for a single
// host) and logs one line when this host stands by. `changed` is not called.
void start_watch(ServingWatch& watch);

// One look: on a change, one warning line and `changed`.
void poll_watch(ServingWatch& watch);

// The watch thread: one look per period, forever.
[[noreturn]] void run_serving_watch(ServingWatch watch);

}  // namespace ostiar::supervision
