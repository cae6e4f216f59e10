/*
 * Writes one notification mail as a JSON object for a program to read. The top level carries the
 * mail's host, kind, time, subject and text; each entry that names a DCU adds an object with its
 * first, last and earlier changes. Boost.JSON keeps keys in the order they are inserted, so the
 * order of the assignments is the order in the output. The functions keep no state between calls.
 */
#include "supervision/webhook_document.hpp"

#include <array>
#include <ctime>

#include <boost/json.hpp>

namespace ostiar::supervision {

namespace {

std::string_view state_name(dcu::ChangeKind kind) {
    return kind == dcu::ChangeKind::Up ? "UP" : "DOWN";
}

std::string_view step_kind_name(MailKind kind) {
    switch (kind) {
        case MailKind::Change:
            return "change";
        case MailKind::Flapping:
            return "flapping";
        case MailKind::NoLongerFlapping:
            return "no_longer_flapping";
        case MailKind::Reminder:
            return "reminder";
        case MailKind::Startup:
            return "startup";
        case MailKind::DailySummary:
            return "daily_summary";
    }
    // Reached only by a value outside the enumerators. With no default in the switch, compilers
    // can warn when a new kind has no case.
    return "change";
}

boost::json::object change_object(const dcu::DcuChange& change) {
    boost::json::object object;
    object["state"] = state_name(change.kind);
    object["at"] = utc_text(change.at);
    if (change.last_heartbeat) {
        object["last_heartbeat"] = utc_text(*change.last_heartbeat);
    } else {
        // The key is written even when no heartbeat is known, as null, so a reader can tell that
        // from a time without testing for the key.
        object["last_heartbeat"] = nullptr;
    }
    return object;
}

boost::json::object dcu_object(const Entry& entry) {
    boost::json::object object;
    object["id"] = entry.id;
    object["told"] = subject_form(told(entry)).name;
    // The state is that of the latest change, while "flapping" comes from the entry's kind; a
    // flapping DCU therefore still shows UP or DOWN.
    object["state"] = state_name(entry.last.kind);
    object["flapping"] = entry.kind == MailKind::Flapping;
    object["changes"] = entry.changes;
    object["first"] = change_object(entry.first);
    object["last"] = change_object(entry.last);
    boost::json::array earlier;
    for (const EarlierStep& step : entry.earlier) {
        boost::json::object item;
        item["kind"] = step_kind_name(step.kind);
        item["changes"] = step.changes;
        item["first"] = change_object(step.first);
        item["last"] = change_object(step.last);
        earlier.push_back(std::move(item));
    }
    object["earlier"] = std::move(earlier);
    object["earlier_left_out"] = entry.earlier_left_out;
    return object;
}

bool has(const Mail& mail, MailKind kind) {
    for (const Entry& entry : mail.entries) {
        // A Change entry counts only if its first change names a DCU. A mail holding nothing but
        // Change entries without one thus ends up as "message".
        if (entry.kind == kind && (kind != MailKind::Change || !entry.first.id.empty())) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string utc_text(core::UtcTime time) {
    // Rounded down to whole seconds, so 10:00:05.999 is written as 10:00:05, never as a second
    // still to come.
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm utc{};
    // gmtime_r fills the caller's own struct, where gmtime would share a static one between
    // threads.
    gmtime_r(&seconds, &utc);
    std::array<char, 32> text{};
    const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text.data(), length);
}

std::string_view mail_kind_name(const Mail& mail) {
    if (has(mail, MailKind::DailySummary)) {
        return "daily_summary";
    }
    if (has(mail, MailKind::Startup)) {
        return "startup";
    }
    if (has(mail, MailKind::Change) || has(mail, MailKind::Flapping) ||
        has(mail, MailKind::NoLongerFlapping)) {
        return "change";
    }
    if (has(mail, MailKind::Reminder)) {
        return "reminder";
    }
    return "message";
}

std::string webhook_document(const Mail& mail, std::string_view host, core::UtcTime sent_at) {
    boost::json::object document;
    document["host"] = host;
    document["kind"] = mail_kind_name(mail);
    document["sent_at"] = utc_text(sent_at);
    document["subject"] = mail.subject;
    document["text"] = mail.body;
    boost::json::array dcus;
    for (const Entry& entry : mail.entries) {
        // Entries without an id get no object here, so "dcus" can be an empty array, but the key
        // is there in any case.
        if (!entry.id.empty()) {
            dcus.push_back(dcu_object(entry));
        }
    }
    document["dcus"] = std::move(dcus);
    return boost::json::serialize(document);
}

}  // namespace ostiar::supervision
