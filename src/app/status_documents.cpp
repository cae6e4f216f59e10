/*
 * Turns copies of the registry, of the failed handshakes and of the admission table into JSON
 * text. Each function fills a Boost.JSON value and serializes it once at the end; the current time
 * comes in as an argument. A value that is unknown is mostly written as null, so that its key
 * stays, while a few keys of /dcus appear only when they apply.
 */
#include "app/status_documents.hpp"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "dcu/registry.hpp"

namespace ostiar::app {

namespace {

namespace json = boost::json;

// Both branches spell out `json::value` because the conditional operator needs one common type.
json::value address_or_null(const std::optional<core::SocketAddressV4>& address) {
    return address ? json::value(address->to_string()) : json::value(nullptr);
}

}  // namespace

std::string dcus_json(const std::vector<dcu::DcuSnapshot>& dcus, core::MonotonicTime now,
                      const std::vector<std::string>& flapping) {
    json::array document;
    document.reserve(dcus.size());
    for (const dcu::DcuSnapshot& entry : dcus) {
        // Not the state: the watchdog takes a DCU down that never sent a heartbeat, and then
        // last_seen is only when the registry was built.
        const bool seen = entry.heard;
        json::object object;
        object["id"] = entry.id;
        object["state"] = dcu::to_string(entry.status);
        object["last_seen"] = seen ? json::value(dcu::render_utc(entry.last_seen)) : nullptr;
        if (seen) {
            // The heartbeat can be later than `now` when the clock was read before the entries
            // were copied. Without the lower bound of zero, -0.2 s would be floored to -1; with it
            // the result is 0. A silence of 61.9 s gives 61.
            const auto silent = std::chrono::floor<std::chrono::seconds>(
                std::max(now - entry.last_seen_monotonic, core::MonotonicTime::duration::zero()));
            object["seconds_since_heartbeat"] = silent.count();
        } else {
            object["seconds_since_heartbeat"] = nullptr;
        }
        object["door_timeout"] = entry.door_timeout;
        object["last_address"] = address_or_null(entry.last_address);
        // Written only when off: a missing key means that changes are mailed.
        if (!entry.notify) {
            object["notify"] = false;
        }
        if (std::find(flapping.begin(), flapping.end(), entry.id) != flapping.end()) {
            object["flapping"] = true;
        }
        // Shows any end it is given, passed or not; `current_snapshot` has already cleared those
        // that have passed.
        if (entry.maintenance_until) {
            object["maintenance_until"] = dcu::render_utc(*entry.maintenance_until);
        }
        document.push_back(std::move(object));
    }
    return json::serialize(document);
}

std::string tls_failures_json(const std::vector<net::HandshakeFailure>& failures) {
    json::array document;
    document.reserve(failures.size());
    for (const net::HandshakeFailure& failure : failures) {
        json::object object;
        object["time"] = dcu::render_utc(failure.time);
        object["peer_address"] = address_or_null(failure.peer_address);
        object["kind"] = net::to_string(failure.kind);
        object["reason"] = failure.reason;
        // Null means that no name is known; a name that is present but empty stays an empty
        // string.
        object["common_name"] =
            failure.common_name ? json::value(*failure.common_name) : json::value(nullptr);
        document.push_back(std::move(object));
    }
    return json::serialize(document);
}

std::string admission_json(const net::AdmissionTable& table,
                           const std::array<std::uint64_t, net::admission_rule_count>& refused) {
    json::array rules;
    rules.reserve(table.rows.size());
    // One index reads both the rows and `refused`, so row i must belong to rule number i, and
    // there must be no more rows than `admission_rule_count`.
    for (std::size_t i = 0; i < table.rows.size(); ++i) {
        const net::AdmissionRow& row = table.rows[i];
        json::object object;
        object["stage"] = net::to_string(row.info.stage);
        object["resource"] = row.info.resource;
        object["limit"] = row.limit;
        object["unit"] = row.info.unit;
        object["exemption"] =
            row.info.exemption.empty() ? json::value(nullptr) : json::value(row.info.exemption);
        object["action"] = net::to_string(row.info.action);
        object["reason"] = row.info.reason;
        // 0 says the rule can refuse but has not yet; null says it never refuses.
        object["refused"] = net::refuses(row.info) ? json::value(refused[i]) : json::value(nullptr);
        rules.push_back(std::move(object));
    }
    json::object document;
    document["capacity"] = table.capacity;
    document["stall_ms"] = table.stall.count();
    document["rules"] = std::move(rules);
    return json::serialize(document);
}

}  // namespace ostiar::app
