// The DCU service as the HTTPS server sees it: one application per worker, all sharing the
// registry record.
#pragma once

#include <memory>

#include "app/route_observer.hpp"
#include "dcu/shared_registry.hpp"
#include "net/http/application.hpp"

namespace ostiar::app {

// `observer`, when given, is told every card decision and event the workers answer.
net::ApplicationFactory make_application_factory(
    dcu::SharedRegistryHandle shared, std::shared_ptr<const RouteObserver> observer = nullptr);

}  // namespace ostiar::app
