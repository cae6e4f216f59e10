// Whether the DCUs a host serves fell silent together. On a host that serves a shared address
// (a standby pair), all of them stopping at once means that their traffic goes elsewhere: most
// likely the other host holds the address too (a split brain), not that every door died. Told
// as one event instead of a DOWN per door.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace ostiar::supervision {

enum class SilenceVerdict {
    each,      // the usual: a DCU silent past the timeout goes down and is told on its own
    together,  // every Up DCU is past the timeout: all go down, told as one event
    wait,      // every Up DCU is silent, some not yet past the timeout: nobody goes down yet
};

// The rule, for one watchdog scan. `up_silences`: how long each DCU that is Up before the scan
// has been silent. Together: serving on a shared address, at least two DCUs Up, and all of them
// silent for strictly longer than the timeout. Their last heartbeats lie up to one heartbeat
// interval apart, so a scan may fall between the first and the last passing the timeout: when
// some are past it and all the others silent for more than half of it (a living DCU sends
// several heartbeats per timeout), the scan waits for the next one instead of telling some as
// DOWN one by one. Otherwise each.
SilenceVerdict judge_silence(std::span<const std::chrono::nanoseconds> up_silences,
                             std::chrono::seconds timeout, bool serving_shared);

// "host-b lost all 20 DCUs at once: another host may be serving the address"
std::string lost_all_text(std::string_view host, std::size_t count);

}  // namespace ostiar::supervision
