#include "app/application.hpp"

#include "app/routes.hpp"
#include "core/clock.hpp"

namespace ostiar::app {

net::ApplicationFactory make_application_factory(dcu::SharedRegistryHandle shared) {
    return [shared = std::move(shared)]() -> net::Application {
        // Each worker's application holds its own handle, so it outlives the factory if need be.
        return [shared](const net::HttpRequest& request) {
            return route_request(request, *shared, core::system_clock());
        };
    };
}

}  // namespace ostiar::app
