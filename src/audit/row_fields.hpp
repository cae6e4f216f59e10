// A row as the trail stores it: one value per column, every column listed once below. The schema,
// the statements, the chain's encoding and the tool's output all read this one table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "audit/audit_row.hpp"
#include "core/clock.hpp"

namespace ostiar::audit {

enum class Column : std::size_t {
    writer,
    seq,
    time,
    kind,
    dcu,
    card,
    result,
    reason,
    holder,
    source,
    protocol,
    dcu_time,
    event_code,
    serving,
    action,
    files,
    hash,
};
inline constexpr std::size_t kColumnCount = static_cast<std::size_t>(Column::hash) + 1;

enum class ColumnType { text, integer };

struct ColumnInfo {
    Column column;
    std::string_view name;
    ColumnType type;
    bool required;
    std::string_view meaning;
};

// In table order; the chain covers every column but the hash itself.
extern const std::array<ColumnInfo, kColumnCount> columns;

const ColumnInfo& column_info(Column column);

using Value = std::variant<std::monostate, std::int64_t, std::string>;

struct RowFields {
    std::array<Value, kColumnCount> values;

    Value& operator[](Column column) { return values[static_cast<std::size_t>(column)]; }
    const Value& operator[](Column column) const {
        return values[static_cast<std::size_t>(column)];
    }
    // The text of a column, empty for NULL or a number.
    std::string_view text(Column column) const;
    std::optional<std::int64_t> number(Column column) const;
};

// The texts of the kinds and results, as stored.
std::string_view kind_text(const Row& row);
std::string_view change_text(DcuChange change);
std::string_view action_text(LifecycleAction action);

// The row's columns; writer, seq and hash are left NULL for the writer to fill.
RowFields to_fields(const Row& row);

}  // namespace ostiar::audit
