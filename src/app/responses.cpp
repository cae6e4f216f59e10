#include "app/responses.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/debug_text.hpp"

namespace ostiar::app {

namespace {

constexpr std::string_view plain_text = "text/plain; charset=utf-8";

// No content type and no body: the DCU is identified but not configured.
net::HttpResponse unconfigured() {
    return net::HttpResponse{401, {}, std::nullopt};
}

// A configured DCU answered at its own address: that address may use the descriptors kept for
// identified clients.
net::HttpResponse identified(net::HttpResponse response) {
    response.identified_client = true;
    return response;
}

template <typename Reply>
net::HttpResponse json_or_unconfigured(const dcu::EndpointResult<Reply>& result) {
    if (const auto* reply = std::get_if<Reply>(&result)) {
        return identified(net::HttpResponse{200, to_json(*reply), json_content_type});
    }
    return unconfigured();
}

}  // namespace

// The shapes are fixed and hold no text from outside (a number, or one of two command names), so
// formatting them directly gives the same bytes a JSON serializer would, without building a tree.
std::string to_json(const dcu::HeartBeatResponse& response) {
    // A clock before 1970 is written in two's complement so that the text stays hex digits only.
    return fmt::format("{{\"unix_timestamp\":\"0x{:X}\"}}",
                       static_cast<std::uint64_t>(response.unix_timestamp));
}

std::string to_json(const dcu::AuthReqResponse& response) {
    const std::string_view cmd = response.cmd == dcu::CardCommand::granted ? "granted" : "denied";
    if (response.timeout) {
        return fmt::format("{{\"cmd\":\"{}\",\"timeout\":{}}}", cmd, *response.timeout);
    }
    return fmt::format("{{\"cmd\":\"{}\",\"timeout\":null}}", cmd);
}

net::HttpResponse to_response(const dcu::EndpointResult<dcu::HeartBeatResponse>& result) {
    return json_or_unconfigured(result);
}

net::HttpResponse to_response(const dcu::EndpointResult<dcu::AuthReqResponse>& result) {
    return json_or_unconfigured(result);
}

net::HttpResponse to_response(const dcu::EndpointResult<dcu::EventRecorded>& result) {
    if (std::holds_alternative<dcu::EventRecorded>(result)) {
        return identified(net::HttpResponse{200, "OK", std::nullopt});
    }
    return unconfigured();
}

net::HttpResponse refusal_response(const dcu::IdentityRefusal& refusal) {
    const bool wrong_address = refusal.kind == dcu::IdentityRefusalKind::wrong_address;
    net::HttpResponse response{wrong_address ? 401u : 500u, {}, plain_text};
    // A certificate used away from its address is copied or stolen: its connection must not stay
    // open for the keep-alive, or a few such addresses hold every descriptor.
    response.close_connection = wrong_address;
    return response;
}

net::HttpResponse reject_query(std::string_view path, const dcu::QueryError& error) {
    spdlog::debug("Failed during Query extractor deserialization. Request path: {}",
                  core::debug_quoted(path));
    return net::HttpResponse{400, "Query deserialize error: " + error.message, plain_text};
}

net::HttpResponse root_endpoint() {
    return net::HttpResponse{200, "Hi DCU", std::nullopt};
}

}  // namespace ostiar::app
