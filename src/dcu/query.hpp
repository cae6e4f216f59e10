// The query records of the card and event endpoints, decoded from the request's query string as
// application/x-www-form-urlencoded data the way browsers (WHATWG URL standard) read it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ostiar::dcu {

struct AuthReq {
    std::string card_uid;
};

struct DcuEvent {
    std::uint64_t time = 0;
    std::uint8_t event = 0;
    std::string card_uid;
};

// Why a query could not be decoded, e.g. "missing field `card_uid`".
struct QueryError {
    std::string message;
};

template <typename Record>
using QueryResult = std::variant<Record, QueryError>;

// One name or value: '+' becomes a space, %XX escapes are decoded (a '%' not followed by two hex
// digits stays as it is), then bytes that are not UTF-8 become U+FFFD. Returns `raw` itself when
// nothing changes, else a view of `scratch`.
std::string_view decode_form_component(std::string_view raw, std::string& scratch);

// All name/value pairs in order: split at '&', empty pieces skipped, name and value split at the
// first '=' (no '=': the value is empty).
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// Fields are matched by exact name; others are skipped without reading their value. The first
// problem wins: a repeated field, then a number that does not parse; after the last pair, missing
// fields are reported in declaration order.
QueryResult<AuthReq> decode_auth_req(std::string_view query);
QueryResult<DcuEvent> decode_dcu_event(std::string_view query);

// DcuEvent { time: 17, event: 3, card_uid: "AB" }
std::string render(const DcuEvent& event);

}  // namespace ostiar::dcu
