/*
 * Writes the doors, door and Now views as JSON text. door_object() makes the entry of one door for
 * both the list and the door page, and table_value() does the same for the audit tables. No clock
 * is read here: ages and maintenance ends are judged against the times in the view, so all entries
 * of a document agree on what "now" is. A missing value is written, as null or for maintenance as
 * false, and its key is not left out.
 */
#include "console/console_documents.hpp"

#include <algorithm>
#include <cassert>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "app/console_refusals.hpp"
#include "audit/time_bound.hpp"
#include "dcu/registry.hpp"

namespace ostiar::console {

namespace {

namespace json = boost::json;

// Searches from the front once per door, so a doors document costs up to doors times flapping ids
// comparisons.
bool listed(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Null sets a table that could not be read apart from one that matched nothing, which is an object
// with empty rows.
json::value table_value(const std::optional<SearchTable>& table) {
    return table ? json::value(table_object(*table)) : json::value(nullptr);
}

// `i` must be valid in both `dcus` and `since`. A maintenance counts only while its end is later
// than the view's `now`: one that ends at 08:00 is already false at 08:00.
json::object door_object(const DoorsView& view, std::size_t i) {
    const dcu::DcuSnapshot& entry = view.dcus[i];
    json::object object;
    object["id"] = entry.id;
    object["state"] = dcu::to_string(entry.status);
    object["since"] = audit::local_iso_text(view.since[i]);
    if (entry.heard) {
        object["last_seen"] = audit::local_iso_text(entry.last_seen);
        // Taken from the monotonic clock, so that setting the wall clock does not change the age.
        // A heartbeat later than the view's own reading would give a negative age and is held at
        // zero. Parts of a second are dropped: 12.9 s gives 12.
        object["seconds_since_heartbeat"] =
            std::chrono::floor<std::chrono::seconds>(
                std::max(view.now_monotonic - entry.last_seen_monotonic,
                         core::MonotonicTime::duration::zero()))
                .count();
    } else {
        object["last_seen"] = nullptr;
        object["seconds_since_heartbeat"] = nullptr;
    }
    object["address"] =
        entry.last_address ? json::value(entry.last_address->to_string()) : json::value(nullptr);
    object["certificate_expiry"] =
        entry.certificate_expiry ? json::value(audit::local_iso_text(*entry.certificate_expiry))
                                 : json::value(nullptr);
    object["notify"] = entry.notify;
    object["flapping"] = listed(view.flapping, entry.id);
    // A maintenance that has passed is no longer one.
    object["maintenance"] = entry.maintenance_until && *entry.maintenance_until > view.now
                                ? json::value(audit::local_iso_text(*entry.maintenance_until))
                                : json::value(false);
    return object;
}

}  // namespace

std::string doors_json(const DoorsView& view) {
    // door_object() reads both vectors with the same index, so they must be of one length.
    assert(view.since.size() == view.dcus.size());
    json::array doors;
    doors.reserve(view.dcus.size());
    for (std::size_t i = 0; i < view.dcus.size(); ++i) {
        doors.push_back(door_object(view, i));
    }
    json::object document;
    document["now"] = audit::local_iso_text(view.now);
    document["doors"] = std::move(doors);
    return json::serialize(document);
}

std::string door_json(const DoorView& view) {
    json::object document;
    // The view holds the asked door alone, hence index 0; a view without entries is treated like
    // no view.
    document["door"] = view.door && !view.door->dcus.empty()
                           ? json::value(door_object(*view.door, 0))
                           : json::value(nullptr);
    document["changes"] = table_value(view.changes);
    document["decisions"] = table_value(view.decisions);
    document["events"] = table_value(view.events);
    document["audit_problem"] =
        view.audit_problem ? json::value(*view.audit_problem) : json::value(nullptr);
    return json::serialize(document);
}

// For notifications, mails and serving, null means that the console has no such source. That
// differs from counts of zero and from a serving of false, so the cases must stay apart.
std::string now_json(const NowView& view) {
    json::object document;
    document["now"] = audit::local_iso_text(view.now);
    document["denials"] = table_value(view.denials);
    document["audit_problem"] =
        view.audit_problem ? json::value(*view.audit_problem) : json::value(nullptr);
    json::array refused;
    // The peer address and the common name may be unknown and are then null; time, kind and reason
    // are written for each failure.
    for (const net::HandshakeFailure& failure : view.refused_handshakes) {
        json::object object;
        object["time"] = audit::local_iso_text(failure.time);
        object["address"] = failure.peer_address ? json::value(failure.peer_address->to_string())
                                                 : json::value(nullptr);
        object["kind"] = net::to_string(failure.kind);
        object["reason"] = failure.reason;
        object["common_name"] =
            failure.common_name ? json::value(*failure.common_name) : json::value(nullptr);
        refused.push_back(std::move(object));
    }
    document["refused_handshakes"] = std::move(refused);
    if (view.notifications) {
        json::object notifications;
        notifications["waiting"] = view.notifications->waiting;
        notifications["oldest_waiting_seconds"] = view.notifications->oldest_waiting_seconds;
        // The key differs from the field: the page reads not_sent as "given_up".
        notifications["given_up"] = view.notifications->not_sent;
        json::array flapping;
        for (const std::string& id : view.notifications->flapping) {
            flapping.emplace_back(id);
        }
        notifications["flapping"] = std::move(flapping);
        document["notifications"] = std::move(notifications);
    } else {
        document["notifications"] = nullptr;
    }
    if (view.mails) {
        document["mails"] = {{"sent", view.mails->sent}, {"failed", view.mails->failed}};
    } else {
        document["mails"] = nullptr;
    }
    document["serving"] = view.serving ? json::value(*view.serving) : json::value(nullptr);
    json::object console;
    // The enum's values double as indexes into the counts, so they must run from 0 without gaps up
    // to console_refusal_kinds. Kinds with a count of 0 are written too. The names become keys, so
    // two kinds with the same name would overwrite each other.
    for (std::size_t i = 0; i < app::console_refusal_kinds; ++i) {
        console[app::to_string(static_cast<app::ConsoleRefusal>(i))] = view.console_refusals[i];
    }
    document["console_refusals"] = std::move(console);
    return json::serialize(document);
}

}  // namespace ostiar::console
