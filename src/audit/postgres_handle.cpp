#include "audit/postgres_handle.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ostiar::audit {

namespace {

// The server's type ids of int8, int2 and int4 (pg_type.dat); every other column reads as text.
constexpr Oid kPgInt8 = 20;
constexpr Oid kPgInt2 = 21;
constexpr Oid kPgInt4 = 23;

// A server that does not answer a connection attempt in this time is tried again later. libpq's
// least: a try under way when the service stops then ends well inside the stop's wait (libpq's
// own default, 10 s, would not). The URL may set its own connect_timeout.
constexpr const char* kPgConnectSeconds = "2";

constexpr std::string_view kRedacted = "***";

// U+FFFF in UTF-8: the escape of the stored texts.
constexpr std::string_view kPgEscape = "\xEF\xBF\xBF";

// Replaces every `password=` parameter's value in `text`.
void redact_password_parameters(std::string& text) {
    constexpr std::string_view key = "password=";
    for (std::size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + key.size())) {
        const std::size_t value = at + key.size();
        const std::size_t end = text.find_first_of("& ", value);
        text.replace(value, (end == std::string::npos ? text.size() : end) - value, kRedacted);
    }
}

// Where the password of the URL's user part is: its first byte and its length. The user part
// ends at the last '@' before the parameters, so that a password that holds an unescaped '/' or
// '@' is still covered.
std::optional<std::pair<std::size_t, std::size_t>> user_password(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t start = scheme + 3;
    const std::size_t query = url.find('?');
    const std::size_t at = url.rfind('@', query == std::string_view::npos ? url.size() : query);
    const std::size_t colon = url.find(':', start);
    if (at == std::string_view::npos || at <= start || colon == std::string_view::npos ||
        colon > at) {
        return std::nullopt;
    }
    return std::pair{colon + 1, at - colon - 1};
}

// The passwords the URL holds, as written there: in its user part, and as parameters.
std::vector<std::string> url_passwords(std::string_view url) {
    std::vector<std::string> found;
    if (const auto span = user_password(url)) {
        found.emplace_back(url.substr(span->first, span->second));
    }
    constexpr std::string_view key = "password=";
    for (std::size_t at = url.find(key); at != std::string_view::npos;
         at = url.find(key, at + key.size())) {
        const std::size_t value = at + key.size();
        found.emplace_back(url.substr(value, url.find_first_of("& ", value) - value));
    }
    std::erase_if(found, [](const std::string& password) { return password.empty(); });
    return found;
}

// libpq's message with every password of `url` replaced: it quotes the part of a URL it cannot
// parse, a password too.
std::string without_passwords(std::string message, std::string_view url) {
    for (const std::string& password : url_passwords(url)) {
        for (std::size_t at = message.find(password); at != std::string::npos;
             at = message.find(password, at + kRedacted.size())) {
            message.replace(at, password.size(), kRedacted);
        }
    }
    return message;
}

void ignore_notice(void*, const char*) {}

// Every transaction of the session read-only, whatever the URL's options said, and checked: the
// settings of the connection are the URL's to choose, the session's after it are not.
std::optional<StoreError> hold_read_only(PGconn* connection, const std::string& url) {
    PgResult set(PQexec(connection,
                        "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY;"
                        "SET default_transaction_read_only = on"));
    PgResult shown(PQexec(connection, "SHOW transaction_read_only"));
    const bool read_only = PQresultStatus(set.get()) == PGRES_COMMAND_OK &&
                           PQresultStatus(shown.get()) == PGRES_TUPLES_OK &&
                           PQntuples(shown.get()) == 1 &&
                           std::string_view(PQgetvalue(shown.get(), 0, 0)) == "on";
    if (read_only) {
        return std::nullopt;
    }
    const PGresult* failed =
        PQresultStatus(set.get()) != PGRES_COMMAND_OK ? set.get() : shown.get();
    StoreError error =
        postgres_error(connection, failed,
                       fmt::format("cannot make the session on {} read-only", redacted_url(url)));
    error.kind = StoreErrorKind::unusable;
    return error;
}

// The values as libpq takes them: text, or a null pointer for NULL.
struct PgParameters {
    std::vector<std::string> texts;
    std::vector<const char*> pointers;

    explicit PgParameters(std::span<const Value> values) {
        texts.reserve(values.size());
        for (const Value& value : values) {
            if (const auto* number = std::get_if<std::int64_t>(&value)) {
                texts.push_back(std::to_string(*number));
            } else if (const auto* text = std::get_if<std::string>(&value)) {
                texts.push_back(postgres_text(*text));
            } else {
                texts.emplace_back();
            }
        }
        for (std::size_t i = 0; i < values.size(); ++i) {
            pointers.push_back(
                std::holds_alternative<std::monostate>(values[i]) ? nullptr : texts[i].c_str());
        }
    }
    int count() const { return static_cast<int>(pointers.size()); }
};

// libpq's message on one line, as the log writes it: its line breaks and tabs become spaces.
std::string one_line(const char* message) {
    std::string text;
    for (const char* c = message != nullptr ? message : ""; *c != '\0'; ++c) {
        const bool space = *c == '\n' || *c == '\t' || *c == ' ';
        if (!space) {
            text += *c;
        } else if (!text.empty() && text.back() != ' ') {
            text += ' ';
        }
    }
    if (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text.empty() ? "no message from the server" : text;
}

}  // namespace

std::string postgres_text(std::string_view text) {
    if (text.find('\0') == std::string_view::npos &&
        text.find(kPgEscape) == std::string_view::npos) {
        return std::string(text);
    }
    std::string stored;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\0') {
            stored += kPgEscape;
            stored += '0';
        } else if (text.substr(i).starts_with(kPgEscape)) {
            stored += kPgEscape;
            stored += kPgEscape;
            i += kPgEscape.size() - 1;
        } else {
            stored += text[i];
        }
    }
    return stored;
}

std::string from_postgres_text(std::string_view stored) {
    if (stored.find(kPgEscape) == std::string_view::npos) {
        return std::string(stored);
    }
    std::string text;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const std::string_view rest = stored.substr(i);
        if (rest.starts_with(kPgEscape) && rest.size() > kPgEscape.size()) {
            const std::string_view after = rest.substr(kPgEscape.size());
            if (after.front() == '0') {
                text += '\0';
                i += kPgEscape.size();
                continue;
            }
            if (after.starts_with(kPgEscape)) {
                text += kPgEscape;
                i += 2 * kPgEscape.size() - 1;
                continue;
            }
        }
        text += stored[i];
    }
    return text;
}

std::string redacted_url(std::string_view url) {
    std::string text(url);
    if (const auto span = user_password(url)) {
        text.replace(span->first, span->second, kRedacted);
    }
    redact_password_parameters(text);
    return text;
}

StoreResult<PgConnection> open_postgres(const std::string& url, bool read_only) {
    // Processed in order, the URL last: what it sets wins.
    const std::array<const char*, 5> keys{"connect_timeout", "application_name", "options",
                                          "dbname", nullptr};
    const std::array<const char*, 5> values{kPgConnectSeconds, "ostiar",
                                            read_only ? "-c default_transaction_read_only=on" : "",
                                            url.c_str(), nullptr};
    PgConnection connection(PQconnectdbParams(keys.data(), values.data(), 1));
    if (!connection) {
        return StoreError{StoreErrorKind::unusable,
                          fmt::format("cannot connect to {}: out of memory", redacted_url(url))};
    }
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        return StoreError{
            StoreErrorKind::unusable,
            fmt::format("cannot connect to {}: {}", redacted_url(url),
                        without_passwords(one_line(PQerrorMessage(connection.get())), url))};
    }
    // "relation already exists, skipping" and the like are no news to anyone reading the log.
    PQsetNoticeProcessor(connection.get(), ignore_notice, nullptr);
    if (read_only) {
        if (auto error = hold_read_only(connection.get(), url)) {
            return *std::move(error);
        }
    }
    return connection;
}

StoreError postgres_error(PGconn* connection, const PGresult* result, std::string_view what) {
    const char* message = result != nullptr ? PQresultErrorMessage(result) : "";
    std::string text =
        one_line(message != nullptr && *message != '\0' ? message : PQerrorMessage(connection));
    const char* field = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const std::string_view state = field != nullptr ? field : "";
    StoreErrorKind kind = StoreErrorKind::failed;
    if (PQstatus(connection) == CONNECTION_BAD || state.starts_with("08") ||
        state.starts_with("57P")) {
        // The connection is gone (lost, or the server shuts down): a new one is needed.
        kind = StoreErrorKind::unusable;
    } else if (state == "40001" || state == "40P01" || state == "55P03" || state == "57014") {
        // Serialization failure, deadlock, a lock not granted in time, a statement cancelled
        // by its time limit: the next try may succeed.
        kind = StoreErrorKind::busy;
    } else if (state == "42P01" || state == "42703" || state == "23505" || state == "25006") {
        // A table or column gone, a row of this chain stored by someone else, a server that
        // turned read-only (a standby): a new connection recreates the tables, reads the chain's
        // end anew, or finds the primary.
        kind = StoreErrorKind::unusable;
    }
    return {kind, fmt::format("{}: {}", what, text)};
}

StoreResult<PgResult> run_postgres(PGconn* connection, const std::string& sql,
                                   std::span<const Value> values, std::string_view what) {
    const PgParameters parameters(values);
    // Without values, the text may hold several statements, which only the simple protocol runs.
    PgResult result(values.empty()
                        ? PQexec(connection, sql.c_str())
                        : PQexecParams(connection, sql.c_str(), parameters.count(), nullptr,
                                       parameters.pointers.data(), nullptr, nullptr, 0));
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        return postgres_error(connection, result.get(), what);
    }
    return result;
}

std::optional<StoreError> each_postgres_row(PGconn* connection, const std::string& sql,
                                            std::span<const Value> values,
                                            const std::function<void(const PGresult*)>& row) {
    const PgParameters parameters(values);
    if (PQsendQueryParams(connection, sql.c_str(), parameters.count(), nullptr,
                          parameters.pointers.data(), nullptr, nullptr, 0) != 1 ||
        PQsetSingleRowMode(connection) != 1) {
        return postgres_error(connection, nullptr, "cannot read the trail");
    }
    std::optional<StoreError> error;
    // Every result is taken, also after an error, until libpq has none left.
    while (PgResult result{PQgetResult(connection)}) {
        const ExecStatusType status = PQresultStatus(result.get());
        if (status == PGRES_SINGLE_TUPLE) {
            if (!error) {
                row(result.get());
            }
        } else if (status != PGRES_TUPLES_OK && !error) {
            error = postgres_error(connection, result.get(), "cannot read the trail");
        }
    }
    return error;
}

Value postgres_value(const PGresult* result, int index, int column) {
    if (PQgetisnull(result, index, column) == 1) {
        return {};
    }
    const char* text = PQgetvalue(result, index, column);
    const auto size = static_cast<std::size_t>(PQgetlength(result, index, column));
    const Oid type = PQftype(result, column);
    if (type == kPgInt8 || type == kPgInt4 || type == kPgInt2) {
        std::int64_t number = 0;
        if (std::from_chars(text, text + size, number).ec == std::errc()) {
            return number;
        }
    }
    return from_postgres_text(std::string_view(text, size));
}

}  // namespace ostiar::audit
