#include "net/readiness.hpp"

#include <systemd/sd-daemon.h>

#include <time.h>

#include <cstring>

#include <fmt/format.h>

#include <spdlog/spdlog.h>

namespace ostiar::net {

void notify_ready() {
    // The environment is left as it is: other threads already run and may read it, and unsetenv
    // would race with them. The `mail` children inherit the variable, but systemd accepts
    // notifications from the main process only (NotifyAccess=main).
    const int result = sd_notify(0, "READY=1");
    if (result < 0) {
        // The service serves regardless; systemd's start timeout reports the missing readiness.
        spdlog::warn("Cannot tell the service manager that ostiar is ready: {}",
                     std::strerror(-result));
    }
}

void notify_reloading() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const auto microseconds = static_cast<unsigned long long>(now.tv_sec) * 1'000'000ULL +
                              static_cast<unsigned long long>(now.tv_nsec) / 1'000ULL;
    const std::string state = fmt::format("RELOADING=1\nMONOTONIC_USEC={}", microseconds);
    const int result = sd_notify(0, state.c_str());
    if (result < 0) {
        spdlog::warn("Cannot tell the service manager that ostiar reloads: {}",
                     std::strerror(-result));
    }
}

}  // namespace ostiar::net
