#include "app/routes.hpp"

#include <optional>
#include <string_view>
#include <variant>

#include <spdlog/spdlog.h>

#include "app/caller.hpp"
#include "app/responses.hpp"
#include "core/debug_text.hpp"
#include "dcu/endpoints.hpp"
#include "dcu/query.hpp"

namespace ostiar::app {

namespace {

using net::HttpRequest;
using net::HttpResponse;

// A handler argument that could not be built: the answer, and the failure as the log shows it.
struct Failure {
    HttpResponse response;
    std::string debug_form;
};

Failure failure_of(const dcu::IdentityRefusal& refusal) {
    // The refusal's text is its body, which is empty.
    return Failure{refusal_response(refusal), core::debug_quoted("")};
}

Failure failure_of(std::string_view path, const dcu::QueryError& error) {
    return Failure{reject_query(path, error), core::debug_quoted(error.message)};
}

HttpResponse answer(Failure failure) {
    if (failure.response.status == 500) {
        spdlog::error("Internal Server Error: {}", failure.debug_form);
    } else {
        spdlog::debug("Error in response: {}", failure.debug_form);
    }
    return std::move(failure.response);
}

HttpResponse not_found() {
    return HttpResponse{404, {}, std::nullopt};
}

// Builds the query record and then Authorized (both always, each logging its own failure), and
// runs the handler only if both succeeded.
template <typename Record, typename Handler>
HttpResponse with_query_and_identity(const HttpRequest& request,
                                     dcu::QueryResult<Record> (*decode)(std::string_view),
                                     Handler&& handler) {
    dcu::QueryResult<Record> record = decode(request.query);
    std::optional<Failure> query_failure;
    if (const auto* error = std::get_if<dcu::QueryError>(&record)) {
        query_failure.emplace(failure_of(request.path, *error));
    }
    auto who = identify_caller(request);
    if (query_failure) {
        return answer(*std::move(query_failure));
    }
    if (const auto* refusal = std::get_if<dcu::IdentityRefusal>(&who)) {
        return answer(failure_of(*refusal));
    }
    return to_response(handler(std::get<Record>(record), std::get<dcu::Authorized>(who)));
}

}  // namespace

std::vector<std::string> route_paths() {
    return {"/", "/heartbeat", "/card_auth_req", "/event"};
}

HttpResponse route_request(const HttpRequest& request, dcu::SharedRegistry& shared,
                           const core::Clock& clock) {
    if (request.method != "GET") {
        return not_found();
    }
    const std::string_view path = request.path;
    if (path == "/") {
        auto who = identify_caller(request);
        if (const auto* refusal = std::get_if<dcu::IdentityRefusal>(&who)) {
            return answer(failure_of(*refusal));
        }
        return root_endpoint();
    }
    if (path == "/heartbeat") {
        auto who = identify_caller(request);
        if (const auto* refusal = std::get_if<dcu::IdentityRefusal>(&who)) {
            return answer(failure_of(*refusal));
        }
        return to_response(dcu::handle_heartbeat(std::get<dcu::Authorized>(who), shared, clock));
    }
    if (path == "/card_auth_req") {
        return with_query_and_identity<dcu::AuthReq>(
            request, &dcu::decode_auth_req,
            [&](const dcu::AuthReq& card, const dcu::Authorized& who) {
                return dcu::handle_card_auth_req(card, who, shared);
            });
    }
    if (path == "/event") {
        return with_query_and_identity<dcu::DcuEvent>(
            request, &dcu::decode_dcu_event,
            [&](const dcu::DcuEvent& event, const dcu::Authorized& who) {
                return dcu::handle_event(event, who, shared);
            });
    }
    return not_found();
}

}  // namespace ostiar::app
