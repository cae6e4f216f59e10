#include "app/routes.hpp"

#include <optional>
#include <string_view>
#include <variant>

#include <spdlog/spdlog.h>

#include "core/debug_text.hpp"
#include "dcu/endpoints.hpp"
#include "dcu/identification.hpp"
#include "dcu/query.hpp"

namespace ostiar {

namespace {

// A handler argument that could not be built: the answer, and the failure as the log shows it.
struct Failure {
    HttpResponse response;
    std::string debug_form;
};

Failure failure_of(const IdentityRefusal& refusal) {
    // The refusal's text is its body, which is empty.
    return Failure{refusal_response(refusal), debug_quoted("")};
}

Failure failure_of(std::string_view path, const QueryError& error) {
    return Failure{reject_query(path, error), debug_quoted(error.message)};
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
                                     QueryResult<Record> (*decode)(std::string_view),
                                     Handler&& handler) {
    QueryResult<Record> record = decode(request.query);
    std::optional<Failure> query_failure;
    if (const auto* error = std::get_if<QueryError>(&record)) {
        query_failure.emplace(failure_of(request.path, *error));
    }
    auto who = identify(request);
    if (query_failure) {
        return answer(*std::move(query_failure));
    }
    if (const auto* refusal = std::get_if<IdentityRefusal>(&who)) {
        return answer(failure_of(*refusal));
    }
    return handler(std::get<Record>(record), std::get<Authorized>(who));
}

}  // namespace

HttpResponse root_endpoint() {
    return HttpResponse{200, "Hi DCU", std::nullopt};
}

HttpResponse route_request(const HttpRequest& request, SharedRegistry& shared, const Clock& clock) {
    if (request.method != "GET") {
        return not_found();
    }
    const std::string_view path = request.path;
    if (path == "/") {
        auto who = identify(request);
        if (const auto* refusal = std::get_if<IdentityRefusal>(&who)) {
            return answer(failure_of(*refusal));
        }
        return root_endpoint();
    }
    if (path == "/heartbeat") {
        auto who = identify(request);
        if (const auto* refusal = std::get_if<IdentityRefusal>(&who)) {
            return answer(failure_of(*refusal));
        }
        return handle_heartbeat(std::get<Authorized>(who), shared, clock);
    }
    if (path == "/card_auth_req") {
        return with_query_and_identity<AuthReq>(request, &decode_auth_req,
                                                [&](const AuthReq& card, const Authorized& who) {
                                                    return handle_card_auth_req(card, who, shared);
                                                });
    }
    if (path == "/event") {
        return with_query_and_identity<DcuEvent>(request, &decode_dcu_event,
                                                 [&](const DcuEvent& event, const Authorized& who) {
                                                     return handle_event(event, who, shared);
                                                 });
    }
    return not_found();
}

}  // namespace ostiar
