// ostiar-audit: answers from the audit trail that ostiar writes. It opens the database
// read-only, so it can ask while the service writes, and never changes the trail.
#include <cstdio>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "audit/downtime.hpp"
#include "audit/trail_reader.hpp"
#include "database_path.hpp"
#include "options.hpp"
#include "output.hpp"
#include "working_directory.hpp"

namespace {

using namespace ostiar;
using namespace ostiar::auditcli;

int fail(const std::string& message) {
    fmt::print(stderr, "ostiar-audit: {}\n", message);
    return 1;
}

// Settles which database to read, opens it, then either verifies the chain or runs one query and
// prints its rows. Each failure on the way ends in fail, so it gives one line on stderr and exit
// status 1.
int run(const Options& options, core::UtcTime now) {
    std::string database;
    if (options.database) {
        database = *options.database;
    } else {
        auto configured =
            configured_database(options.directory.value_or(check::default_directory()));
        if (const auto* error = std::get_if<PathError>(&configured)) {
            return fail(error->message);
        }
        database = std::get<std::string>(configured);
    }
    auto opened = audit::TrailReader::open(database);
    if (const auto* error = std::get_if<audit::StoreError>(&opened)) {
        return fail(error->message);
    }
    audit::TrailReader& reader = std::get<audit::TrailReader>(opened);

    if (options.command == Command::verify) {
        auto report = reader.verify();
        if (const auto* error = std::get_if<audit::StoreError>(&report)) {
            return fail(error->message);
        }
        return print_verify(std::get<audit::ChainReport>(report), stdout) ? 0 : 1;
    }
    audit::AuditFilter filter = options.filter;
    // Downtime needs a definite end, because `until` is dereferenced below. A listing may stay
    // open-ended.
    if (options.command == Command::downtime && !filter.until) {
        filter.until = now;
    }
    std::vector<audit::RowFields> rows;
    const audit::SqlQuery query = options.command == Command::downtime
                                      ? audit::downtime_query(filter)
                                      : audit::listing_query(filter);
    if (auto error =
            reader.each(query, [&](const audit::RowFields& row) { rows.push_back(row); })) {
        return fail(error->message);
    }
    if (options.command == Command::downtime) {
        // Without --since the calculation starts at the epoch, 1970, and so covers the whole
        // trail. The printer gets the optional itself and can tell a missing start from a given
        // one.
        const core::UtcTime since = filter.since.value_or(core::UtcTime());
        const auto lines = audit::downtime(rows, since, *filter.until);
        print_downtime(lines, filter.since, *filter.until, options.format, stdout);
    } else {
        print_rows(filter.listing, rows, options.format, stdout);
    }
    // Output is buffered, so a write error such as a full disk may not show until the flush; it
    // then turns into exit status 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Read once and passed on, so that spans such as 7d and the default end of a downtime period
    // are measured from the same instant.
    const core::UtcTime now = core::system_clock().utc();
    const auto parsed = parse_options(argc, argv, now);
    if (std::holds_alternative<HelpRequested>(parsed)) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
        fmt::print(stderr, "ostiar-audit: {}\n{}", error->message, usage_text);
        return 2;
    }
    return run(std::get<Options>(parsed), now);
}
