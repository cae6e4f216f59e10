// The DCU service as the HTTPS server sees it: one application per worker, all sharing the
// registry record.
#pragma once

#include "dcu/shared_registry.hpp"
#include "net/http/application.hpp"

namespace ostiar::app {

net::ApplicationFactory make_application_factory(dcu::SharedRegistryHandle shared);

}  // namespace ostiar::app
