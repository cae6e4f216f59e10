// The status socket's one write: a DCU into maintenance until a time, or out of it. The socket's
// mode (the service's owner and group only) is what allows it; the metrics listener never passes
// it on.
#pragma once

#include <string_view>

#include "core/clock.hpp"
#include "dcu/shared_registry.hpp"
#include "net/http/http_message.hpp"

namespace ostiar::app {

inline constexpr std::string_view maintenance_path = "/maintenance";

// The query: dcu=ID and until=S (seconds since the epoch, a time to come), or dcu=ID and end.
// Sets or clears the entry's maintenance under the registry mutex and logs it; answers 200 with
// what now holds, 400 for a query it cannot take, 404 for an id that is not configured.
net::HttpResponse apply_maintenance_request(dcu::SharedRegistry& shared, std::string_view query,
                                            core::UtcTime now);

}  // namespace ostiar::app
