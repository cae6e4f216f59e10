/*
 * Sorts the silences seen in one scan into a verdict and words the line for the shared event. No
 * state is kept between scans, so after `wait` the next scan judges afresh from newer silences.
 */
#include "supervision/silence_together.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ostiar::supervision {

SilenceVerdict judge_silence(std::span<const std::chrono::nanoseconds> up_silences,
                             std::chrono::seconds timeout, bool serving_shared) {
    if (!serving_shared || up_silences.size() < 2) {
        return SilenceVerdict::each;
    }
    // Strictly longer: a silence equal to the timeout is not past it.
    const auto past = [timeout](std::chrono::nanoseconds silence) { return silence > timeout; };
    const auto passed = std::count_if(up_silences.begin(), up_silences.end(), past);
    if (passed == 0) {
        return SilenceVerdict::each;
    }
    if (static_cast<std::size_t>(passed) == up_silences.size()) {
        return SilenceVerdict::together;
    }
    // Halved in nanoseconds, as whole seconds would round 5 s down to 2 s. With a timeout of 30 s,
    // silences of 31 s and 20 s give wait; 31 s and 10 s give each.
    const std::chrono::nanoseconds half = std::chrono::nanoseconds(timeout) / 2;
    const bool all_quiet =
        std::all_of(up_silences.begin(), up_silences.end(),
                    [half](std::chrono::nanoseconds silence) { return silence > half; });
    return all_quiet ? SilenceVerdict::wait : SilenceVerdict::each;
}

std::string lost_all_text(std::string_view host, std::size_t count) {
    return fmt::format("{} lost all {} DCUs at once: another host may be serving the address", host,
                       count);
}

}  // namespace ostiar::supervision
