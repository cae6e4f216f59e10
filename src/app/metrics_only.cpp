/*
 * Wraps an application so that a path other than exactly /metrics, such as /metrics/, gets an
 * empty 404 without calling it.
 */
#include "app/metrics_only.hpp"

#include <cassert>
#include <utility>

namespace ostiar::app {

net::Application metrics_only(net::Application status) {
    assert(status);
    return [status = std::move(status)](const net::HttpRequest& request) -> net::HttpResponse {
        if (request.path != metrics_path) {
            return {404, {}, std::nullopt};
        }
        return status(request);
    };
}

}  // namespace ostiar::app
