#include "audit/postgres_trail_reader.hpp"

#include <cctype>

#include <fmt/format.h>

#include "audit/sqlite_schema.hpp"

namespace ostiar::audit {

std::string postgres_question(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool before_digit =
            i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) != 0;
        const bool before_name =
            i + 1 < text.size() && std::isalpha(static_cast<unsigned char>(text[i + 1])) != 0;
        if (c == '?' && before_digit) {
            out += '$';
        } else if (c == '+' && before_name) {
            continue;
        } else {
            out += c;
        }
    }
    return out;
}

StoreResult<PostgresTrailReader> PostgresTrailReader::open(const std::string& url) {
    auto opened = open_postgres(url, true);
    if (auto* error = std::get_if<StoreError>(&opened)) {
        return *error;
    }
    PostgresTrailReader reader(std::move(std::get<PgConnection>(opened)));
    auto found = run_postgres(reader.connection_.get(), "SELECT to_regclass($1) IS NOT NULL",
                              std::vector<Value>{std::string(kTrailTable)},
                              fmt::format("cannot read {}", redacted_url(url)));
    if (auto* error = std::get_if<StoreError>(&found)) {
        return *error;
    }
    const PGresult* answer = std::get<PgResult>(found).get();
    if (PQntuples(answer) != 1 || std::string_view(PQgetvalue(answer, 0, 0)) != "t") {
        return StoreError{
            StoreErrorKind::unusable,
            fmt::format("{} holds no audit trail (no table {})", redacted_url(url), kTrailTable)};
    }
    return reader;
}

std::optional<StoreError> PostgresTrailReader::each(
    const SqlQuery& query, const std::function<void(const RowFields&)>& row) {
    RowFields fields;
    return each_postgres_row(
        connection_.get(), postgres_question(query.text), query.parameters,
        [&](const PGresult* result) {
            const int selected = std::min<int>(PQnfields(result), kColumnCount);
            for (int i = 0; i < selected; ++i) {
                fields.values[static_cast<std::size_t>(i)] = postgres_value(result, 0, i);
            }
            row(fields);
        });
}

void PostgresTrailReader::limit_each(std::chrono::milliseconds limit) {
    // A failure here leaves the connection broken, and the next question says so.
    PgResult ignored(PQexec(connection_.get(),
                            fmt::format("SET statement_timeout = {}", limit.count()).c_str()));
}

}  // namespace ostiar::audit
