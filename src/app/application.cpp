#include "app/application.hpp"

#include "app/routes.hpp"
#include "core/clock.hpp"

namespace ostiar::app {

net::ApplicationFactory make_application_factory(dcu::SharedRegistryHandle shared,
                                                 std::shared_ptr<const RouteObserver> observer) {
    return [shared = std::move(shared), observer = std::move(observer)]() -> net::Application {
        // Each worker's application holds its own handles, so they outlive the factory if need
        // be.
        return [shared, observer](const net::HttpRequest& request) {
            return route_request(request, *shared, core::system_clock(), observer.get());
        };
    };
}

}  // namespace ostiar::app
