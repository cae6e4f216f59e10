// How the DCU endpoints' results, refusals and query errors look on the wire: status, content
// type and body. The only place that turns the DCU domain into HTTP.
#pragma once

#include <string>
#include <string_view>

#include "dcu/endpoints.hpp"
#include "dcu/identification.hpp"
#include "dcu/query.hpp"
#include "net/http/http_message.hpp"

namespace ostiar::app {

// The content type of every JSON body the service sends, to DCUs and on the status socket.
inline constexpr std::string_view json_content_type = "application/json";

// Compact JSON, members in declaration order.
std::string to_json(const dcu::HeartBeatResponse& response);
std::string to_json(const dcu::AuthReqResponse& response);

// 200 with the JSON reply, or 401 with neither body nor content type for an unconfigured DCU.
// A 200 is marked as from an identified client.
net::HttpResponse to_response(const dcu::EndpointResult<dcu::HeartBeatResponse>& result);
net::HttpResponse to_response(const dcu::EndpointResult<dcu::AuthReqResponse>& result);
// 200 "OK" without content type, marked as from an identified client.
net::HttpResponse to_response(const dcu::EndpointResult<dcu::EventRecorded>& result);

// 500 when the identity could not be read, 401 for another address; empty body,
// "text/plain; charset=utf-8". The 401 closes the connection.
net::HttpResponse refusal_response(const dcu::IdentityRefusal& refusal);

// Logs the failed decoding of the query of the request to `path` and gives the 400 answer that
// carries the message.
net::HttpResponse reject_query(std::string_view path, const dcu::QueryError& error);

// "Hi DCU" to any identified caller.
net::HttpResponse root_endpoint();

}  // namespace ostiar::app
