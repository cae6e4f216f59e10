#include "app/application.hpp"

#include "app/routes.hpp"
#include "core/clock.hpp"

namespace ostiar {

ApplicationFactory make_application_factory(SharedRegistryHandle shared) {
    return [shared = std::move(shared)]() -> Application {
        // Each worker's application holds its own handle, so it outlives the factory if need be.
        return [shared](const HttpRequest& request) {
            return route_request(request, *shared, system_clock());
        };
    };
}

}  // namespace ostiar
