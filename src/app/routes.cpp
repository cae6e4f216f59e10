/*
 * Matches a GET request to a table row and runs its handler, which identifies the caller, decodes
 * the query where the route takes one, and turns the endpoint's result into a response. Routes
 * with a query share with_query_and_identity. Failures go through failure_of and answer, which
 * keep a response and its log text together until it is logged. The observer is told after the
 * endpoint has returned and before the response is built.
 */
#include "app/routes.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <variant>

#include <spdlog/spdlog.h>

#include "app/caller.hpp"
#include "app/responses.hpp"
#include "core/debug_text.hpp"
#include "dcu/endpoints.hpp"
#include "dcu/query.hpp"
#include "net/http/traffic_counters.hpp"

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

// A bad query gives two debug lines: reject_query logs the path here, and answer logs the message
// later.
Failure failure_of(std::string_view path, const dcu::QueryError& error) {
    return Failure{reject_query(path, error), core::debug_quoted(error.message)};
}

// Only a 500, an identity that could not be read, is logged as an error; the 400 and 401 answers
// stay at debug level.
HttpResponse answer(Failure failure) {
    if (failure.response.status == 500) {
        spdlog::error("Internal Server Error: {}", failure.debug_form);
    } else {
        spdlog::debug("Error in response: {}", failure.debug_form);
    }
    return std::move(failure.response);
}

// Serves a wrong method as well as an unknown path, so a POST to /event gets 404, not 405.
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
    // Held back instead of answered at once, so that identify_caller still runs and its refusal
    // can be seen below.
    std::optional<Failure> query_failure;
    if (const auto* error = std::get_if<dcu::QueryError>(&record)) {
        query_failure.emplace(failure_of(request.path, *error));
    }
    auto who = identify_caller(request);
    if (query_failure) {
        HttpResponse response = answer(*std::move(query_failure));
        // The query's error is the answer, but a certificate from another address still ends
        // the connection.
        if (const auto* refusal = std::get_if<dcu::IdentityRefusal>(&who)) {
            // A bad query from a wrong address goes out as 400 with the flag set. With an
            // unreadable identity the answer is also the 400, not the 500, and the flag is false.
            response.close_connection = refusal_response(*refusal).close_connection;
        }
        return response;
    }
    if (const auto* refusal = std::get_if<dcu::IdentityRefusal>(&who)) {
        return answer(failure_of(*refusal));
    }
    // Both failure cases have returned by now, so each variant holds its value.
    return to_response(handler(std::get<Record>(record), std::get<dcu::Authorized>(who)));
}

// Each route's handler: builds the route's arguments in order and answers.
using Handler = HttpResponse (*)(const HttpRequest&, dcu::SharedRegistry&, const core::Clock&,
                                 const RouteObserver*);

// Does not consult the registry, so a caller that is identified but not configured is greeted too.
HttpResponse greet(const HttpRequest& request, dcu::SharedRegistry&, const core::Clock&,
                   const RouteObserver*) {
    auto who = identify_caller(request);
    if (const auto* refusal = std::get_if<dcu::IdentityRefusal>(&who)) {
        return answer(failure_of(*refusal));
    }
    return root_endpoint();
}

// Identification alone does not earn a 200: a DCU that is not configured passes the check here and
// gets its 401 from to_response.
HttpResponse heartbeat(const HttpRequest& request, dcu::SharedRegistry& shared,
                       const core::Clock& clock, const RouteObserver*) {
    auto who = identify_caller(request);
    if (const auto* refusal = std::get_if<dcu::IdentityRefusal>(&who)) {
        return answer(failure_of(*refusal));
    }
    return to_response(dcu::handle_heartbeat(std::get<dcu::Authorized>(who), shared, clock));
}

HttpResponse card_auth_req(const HttpRequest& request, dcu::SharedRegistry& shared,
                           const core::Clock& clock, const RouteObserver* observer) {
    return with_query_and_identity<dcu::AuthReq>(
        request, &dcu::decode_auth_req, [&](const dcu::AuthReq& card, const dcu::Authorized& who) {
            auto result = dcu::handle_card_auth_req(card, who, shared, clock);
            const auto* reply = std::get_if<dcu::AuthReqResponse>(&result);
            // An unconfigured DCU has no reply, so nothing is told. The member is tested as well
            // as the pointer because calling an empty std::function throws.
            if (reply != nullptr && observer != nullptr && observer->card) {
                // Holds references and views into `who`, `card` and `result`, so an observer that
                // keeps anything past this call must copy it.
                observer->card(AnsweredCard{who, card.card_uid, reply->decision, request.version,
                                            clock.utc()});
            }
            return result;
        });
}

HttpResponse event(const HttpRequest& request, dcu::SharedRegistry& shared,
                   const core::Clock& clock, const RouteObserver* observer) {
    return with_query_and_identity<dcu::DcuEvent>(
        request, &dcu::decode_dcu_event,
        [&](const dcu::DcuEvent& event, const dcu::Authorized& who) {
            // The parameter `event` hides the route function of the same name inside this lambda.
            auto result = dcu::handle_event(event, who, shared, clock);
            if (std::holds_alternative<dcu::EventRecorded>(result) && observer != nullptr &&
                observer->event) {
                // The clock is read after handle_event has returned, so this time marks the end of
                // the handling, not the arrival of the request.
                observer->event(ReceivedEvent{who, event, request.version, clock.utc()});
            }
            return result;
        });
}

// The path views a string literal, so it stays valid for the whole run.
struct Route {
    std::string_view path;  // matched exactly, for GET only
    Handler handler;
};

// The one list of routes: routing and the request counters' labels both read it.
constexpr std::array<Route, 4> routes{{
    {"/", &greet},
    {"/heartbeat", &heartbeat},
    {"/card_auth_req", &card_auth_req},
    {"/event", &event},
}};

static_assert(routes.size() <= net::max_counted_routes,
              "every route needs a request counter of its own, or it is counted as other");

}  // namespace

std::vector<std::string> route_paths() {
    std::vector<std::string> paths;
    paths.reserve(routes.size());
    for (const Route& route : routes) {
        // A std::string is built from a string_view only explicitly, which emplace_back does and
        // push_back would not.
        paths.emplace_back(route.path);
    }
    return paths;
}

HttpResponse route_request(const HttpRequest& request, dcu::SharedRegistry& shared,
                           const core::Clock& clock, const RouteObserver* observer) {
    if (request.method != "GET") {
        return not_found();
    }
    for (const Route& route : routes) {
        // The whole path must match: `/event/` gets 404. The query is a separate member and plays
        // no part here.
        if (request.path == route.path) {
            return route.handler(request, shared, clock, observer);
        }
    }
    return not_found();
}

}  // namespace ostiar::app
