// The configuration loader on arbitrary file contents: a file the service cannot use must end in
// ConfigError, never in a crash or another exception. A valid one is taken as far as start-up
// takes it (listen address, registry).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config.hpp"
#include "dcu/registry.hpp"
#include "quiet_log.hpp"

namespace {

const ostiar::core::Clock& fixed_clock() {
    static const ostiar::core::Clock clock{
        [] { return ostiar::core::UtcTime(std::chrono::seconds(1'772'719'402)); },
        [] { return ostiar::core::MonotonicTime(std::chrono::hours(1)); }};
    return clock;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ostiar::fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostiar::core;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const SystemConfig config = parse_config(text);
        (void)config.get_server_ip();
        (void)ostiar::dcu::get_dcu_config(config, fixed_clock());
    } catch (const ConfigError&) {
        // refused with a diagnostic, as start-up would be
    }
    return 0;
}
