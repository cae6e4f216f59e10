// Waiting for a state that another thread brings about: polled, with a deadline only a fault
// reaches, instead of a sleep that guesses how long the other thread takes.
#pragma once

#include <chrono>
#include <thread>

namespace ostiar::testing {

// Whether `condition` holds by `limit`, asked every few milliseconds.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace ostiar::testing
