#include "audit/row_fields.hpp"

#include <cassert>

#include "audit/utc_text.hpp"

namespace ostiar::audit {

// Every column is readable text or a plain number, so that a sqlite3 query needs no lookup table.
const std::array<ColumnInfo, kColumnCount> columns = {{
    {Column::writer, "writer", ColumnType::text, true,
     "the host that wrote the row; each writer has a chain of its own"},
    {Column::seq, "seq", ColumnType::integer, true,
     "the row's place in its writer's chain, from 1"},
    {Column::time, "time", ColumnType::text, true,
     "UTC to the millisecond, 2027-01-05T08:12:33.120Z"},
    {Column::kind, "kind", ColumnType::text, true, "decision, event, dcu or lifecycle"},
    {Column::dcu, "dcu", ColumnType::text, false, "the DCU id"},
    {Column::card, "card", ColumnType::text, false, "the card UID"},
    {Column::result, "result", ColumnType::text, false,
     "decision: granted or denied; dcu: up, down, flapping begins or flapping ends; "
     "lifecycle: applied or refused"},
    {Column::reason, "reason", ColumnType::text, false,
     "decision: the access policy's reason; lifecycle: why"},
    {Column::holder, "holder", ColumnType::text, false,
     "decision: the card's holder, where the policy names one"},
    {Column::source, "source", ColumnType::text, false, "the DCU's address and port"},
    {Column::protocol, "protocol", ColumnType::text, false, "HTTP/1.1 or HTTP/2"},
    {Column::dcu_time, "dcu_time", ColumnType::integer, false,
     "event: the DCU's own time, as it sent it"},
    {Column::event_code, "event_code", ColumnType::integer, false, "event: the event code"},
    {Column::serving, "serving", ColumnType::integer, false,
     "dcu, lifecycle: 1 when this host was serving, 0 when standing by"},
    {Column::action, "action", ColumnType::text, false,
     "lifecycle: start, stop, reload, serving or standing by"},
    {Column::files, "files", ColumnType::text, false,
     "lifecycle: each file read, a line each as sha256sum prints it"},
    {Column::hash, "hash", ColumnType::text, true,
     "SHA-256 (hex) over the previous row's hash and this row's other columns"},
}};

const ColumnInfo& column_info(Column column) {
    const ColumnInfo& found = columns[static_cast<std::size_t>(column)];
    assert(found.column == column);  // the table is in enum order
    return found;
}

std::string_view RowFields::text(Column column) const {
    const auto* value = std::get_if<std::string>(&(*this)[column]);
    return value != nullptr ? std::string_view(*value) : std::string_view();
}

std::optional<std::int64_t> RowFields::number(Column column) const {
    const auto* value = std::get_if<std::int64_t>(&(*this)[column]);
    return value != nullptr ? std::optional(*value) : std::nullopt;
}

std::string_view change_text(DcuChange change) {
    switch (change) {
        case DcuChange::up:
            return "up";
        case DcuChange::down:
            return "down";
        case DcuChange::flapping_begins:
            return "flapping begins";
        case DcuChange::flapping_ends:
            return "flapping ends";
    }
    return "up";
}

std::string_view action_text(LifecycleAction action) {
    switch (action) {
        case LifecycleAction::start:
            return "start";
        case LifecycleAction::stop:
            return "stop";
        case LifecycleAction::reload:
            return "reload";
        case LifecycleAction::serving:
            return "serving";
        case LifecycleAction::standing_by:
            return "standing by";
    }
    return "start";
}

namespace {

struct KindText {
    std::string_view operator()(const CardDecision&) const { return "decision"; }
    std::string_view operator()(const DcuEventRecord&) const { return "event"; }
    std::string_view operator()(const DcuStateChange&) const { return "dcu"; }
    std::string_view operator()(const Lifecycle&) const { return "lifecycle"; }
};

Value text_or_null(const std::string& text) {
    return text.empty() ? Value() : Value(text);
}

struct Filler {
    RowFields& fields;

    void operator()(const CardDecision& row) const {
        fields[Column::time] = utc_text(row.time);
        fields[Column::dcu] = row.dcu;
        fields[Column::card] = row.card;
        fields[Column::result] = std::string(row.granted ? "granted" : "denied");
        fields[Column::reason] = row.reason;
        if (row.holder) {
            fields[Column::holder] = *row.holder;
        }
        fields[Column::source] = text_or_null(row.source);
        fields[Column::protocol] = text_or_null(row.protocol);
    }
    void operator()(const DcuEventRecord& row) const {
        fields[Column::time] = utc_text(row.time);
        fields[Column::dcu] = row.dcu;
        // The DCU's clock is its own: kept as sent, wrapped the way SQLite stores 64 bits.
        fields[Column::dcu_time] = static_cast<std::int64_t>(row.dcu_time);
        fields[Column::event_code] = std::int64_t{row.event};
        fields[Column::card] = row.card;
        fields[Column::source] = text_or_null(row.source);
        fields[Column::protocol] = text_or_null(row.protocol);
    }
    void operator()(const DcuStateChange& row) const {
        fields[Column::time] = utc_text(row.time);
        fields[Column::dcu] = row.dcu;
        fields[Column::result] = std::string(change_text(row.change));
        fields[Column::serving] = std::int64_t{row.serving ? 1 : 0};
    }
    void operator()(const Lifecycle& row) const {
        fields[Column::time] = utc_text(row.time);
        fields[Column::action] = std::string(action_text(row.action));
        fields[Column::result] = std::string(row.applied ? "applied" : "refused");
        fields[Column::reason] = text_or_null(row.reason);
        if (row.serving) {
            fields[Column::serving] = std::int64_t{*row.serving ? 1 : 0};
        }
        if (!row.files.empty()) {
            std::string files;
            for (const FileDigest& file : row.files) {
                if (!files.empty()) {
                    files += '\n';
                }
                files += file.sha256;
                files += "  ";
                files += file.path;
            }
            fields[Column::files] = std::move(files);
        }
    }
};

}  // namespace

std::string_view kind_text(const Row& row) {
    return std::visit(KindText{}, row);
}

RowFields to_fields(const Row& row) {
    RowFields fields;
    fields[Column::kind] = std::string(kind_text(row));
    std::visit(Filler{fields}, row);
    return fields;
}

}  // namespace ostiar::audit
