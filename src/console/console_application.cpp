/*
 * Turns a path and a raw query into one ConsoleAnswer. serve() tries the table of pages first,
 * then the /api/ paths, then the embedded script, style and image files, and ends in a 404. The
 * API paths gather a view or a table from the ConsoleSources and hand it to the JSON or CSV
 * writers. A request that reads the audit trail opens its own reader; the door and Now pages go on
 * without one and name the problem in their document, while a search without one answers 503.
 */
#include "console/console_application.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <utility>

#include "app/console_refusals.hpp"
#include "audit/trail_reader.hpp"
#include "audit/utc_text.hpp"
#include "console/audit_search.hpp"
#include "console/console_documents.hpp"
#include "console/embedded_files.hpp"
#include "console/query_params.hpp"
#include "dcu/registry_snapshot.hpp"
#include "net/tls/recent_handshake_failures.hpp"

namespace ostiar::console {

namespace {

constexpr std::string_view json_type = "application/json";

// The pages, by the paths the links use.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> pages{{
    {"/", "doors.html"},
    {"/doors", "doors.html"},
    {"/door", "door.html"},
    {"/audit", "audit.html"},
    {"/now", "now.html"},
}};

// How far back the door page looks.
constexpr std::chrono::hours door_history{24 * 7};
// The denials and the refused handshakes of the Now page are both cut at this age.
constexpr std::chrono::hours now_window{1};
// The door page's and the Now page's tables keep their newest rows, this many.
constexpr std::size_t recent_rows = 100;

ConsoleAnswer not_found() {
    return {404, "not found\n"};
}

// Compares the name exactly with those of the files built into the binary; no file is opened on
// disk. A name that is not among them gives nullopt, which serve() turns into a 404.
std::optional<ConsoleAnswer> embedded(std::string_view name) {
    for (const EmbeddedFile& file : embedded_files()) {
        if (file.name == name) {
            return ConsoleAnswer{200, std::string(file.bytes), content_type_of(name)};
        }
    }
    return std::nullopt;
}

// The notifications source is optional; without it no door counts as flapping.
std::vector<std::string> flapping_of(const ConsoleSources& sources) {
    return sources.notifications ? sources.notifications().flapping : std::vector<std::string>{};
}

DoorsView doors_view(const ConsoleSources& sources, std::vector<dcu::DcuSnapshot> dcus) {
    DoorsView view;
    view.now = sources.clock->utc();
    view.now_monotonic = sources.clock->monotonic();
    // note() reads the snapshot, so it must come before the move below. doors_json() pairs its
    // result with the DCUs by index.
    view.since = sources.since->note(dcus, view.now);
    view.dcus = std::move(dcus);
    view.flapping = flapping_of(sources);
    return view;
}

// Keeps the newest `count` rows of a table that is oldest first, newest first.
void keep_newest(SearchTable& table, std::size_t count) {
    if (table.rows.size() > count) {
        // The surplus of an oldest-first table is at the front: with 250 rows and a count of 100,
        // the first 150 go.
        table.rows.erase(table.rows.begin(), table.rows.end() - static_cast<std::ptrdiff_t>(count));
    }
    std::reverse(table.rows.begin(), table.rows.end());
}

// open_trail() sets exactly one of the two. A question that fails later adds a problem beside the
// reader, so a set problem does not mean that the reader is missing.
struct OpenedTrail {
    std::optional<audit::TrailReader> reader;
    std::optional<std::string> problem;
};

OpenedTrail open_trail(const ConsoleSources& sources) {
    if (!sources.audit_database) {
        return {std::nullopt, "this service keeps no audit trail ([audit] is not configured)"};
    }
    auto opened = audit::TrailReader::open(*sources.audit_database);
    if (auto* error = std::get_if<audit::StoreError>(&opened)) {
        return {std::nullopt, error->message};
    }
    OpenedTrail trail{std::move(std::get<audit::TrailReader>(opened)), std::nullopt};
    // Set here, before the reader is handed out, so that no page can ask a question without the
    // limit.
    trail.reader->limit_each(sources.audit_time_limit);
    return trail;
}

// One question of a page; a failure leaves the table out and says why.
std::optional<SearchTable> ask(OpenedTrail& trail, const SearchRequest& request,
                               std::size_t row_limit) {
    // open_trail() has already left the reason in `problem`, which stays as it is.
    if (!trail.reader) {
        return std::nullopt;
    }
    auto answer = run_search(*trail.reader, request, row_limit);
    if (auto* error = std::get_if<SearchError>(&answer)) {
        // Replaces the problem of an earlier question: a page reports the last failure only.
        trail.problem = error->message;
        return std::nullopt;
    }
    return std::get<SearchTable>(std::move(answer));
}

// Answers 200 for an id the registry does not know, too: the door's entry is then null, but the
// trail is still asked by the id alone, so any history under it is shown.
ConsoleAnswer door(const ConsoleSources& sources, std::string_view query) {
    const std::optional<std::string> id = parse_query(query).get("id");
    if (!id) {
        return {400, "id: which door\n"};
    }
    DoorView view;
    std::vector<dcu::DcuSnapshot> dcus = dcu::take_snapshot(*sources.shared);
    // The snapshot covers the whole registry. Only entries with this id stay, and door_json()
    // shows the first.
    std::erase_if(dcus, [&](const dcu::DcuSnapshot& entry) { return entry.id != *id; });
    if (!dcus.empty()) {
        view.door = doors_view(sources, std::move(dcus));
    }
    OpenedTrail trail = open_trail(sources);
    const core::UtcTime now = sources.clock->utc();
    SearchRequest request;
    request.filter.dcu = *id;
    request.filter.since = now - door_history;
    request.kind = SearchKind::decisions;
    view.decisions = ask(trail, request, sources.audit_row_limit);
    // The second question keeps the door and the start time of the first. Kind and listing have to
    // change together.
    request.kind = SearchKind::events;
    request.filter.listing = audit::Listing::events;
    view.events = ask(trail, request, sources.audit_row_limit);
    // State changes: the rows of the downtime question, the door's alone.
    if (trail.reader) {
        SearchTable changes;
        changes.columns = {"time", "change", "serving"};
        // Unlike `request`, this filter has no start: the question goes back as far as the trail
        // does, and the callback drops what is older than the door page's window.
        audit::AuditFilter filter;
        filter.dcu = *id;
        filter.until = now;
        if (auto error =
                trail.reader->each(audit::downtime_query(filter), [&](const audit::RowFields& row) {
                    if (row.text(audit::Column::kind) != "dcu") {
                        return;
                    }
                    const auto time = audit::parse_utc_text(row.text(audit::Column::time));
                    // Only a row known to be too old is dropped; one whose time cannot be parsed
                    // stays. At 12:00 on 8 January a change of 11:59 on 1 January goes and one of
                    // 12:00 that day is kept.
                    if (time && *time < *request.filter.since) {
                        return;
                    }
                    changes.rows.push_back({cell_text(row, audit::Column::time),
                                            std::string(row.text(audit::Column::result)),
                                            cell_text(row, audit::Column::serving)});
                })) {
            // The rows gathered before the failure are given up with `changes`, so the page gets a
            // null table and a reason, not part of a table.
            trail.problem = error->message;
        } else {
            // The callback collects without a limit, so the cut comes here, together with the turn
            // to newest first.
            keep_newest(changes, sources.audit_row_limit);
            view.changes = std::move(changes);
        }
    }
    for (std::optional<SearchTable>* table : {&view.decisions, &view.events}) {
        if (*table) {
            keep_newest(**table, recent_rows);
        }
    }
    view.audit_problem = trail.problem;
    return {200, door_json(view), json_type};
}

// Fills each part of the view on its own: without a trail the denials are null, a source that is
// not set leaves its field empty, and the answer is 200 all the same.
ConsoleAnswer now_page(const ConsoleSources& sources) {
    NowView view;
    view.now = sources.clock->utc();
    const core::UtcTime since = view.now - now_window;
    OpenedTrail trail = open_trail(sources);
    // The kind stays at its default, decisions; the filter below narrows them to the denied ones.
    SearchRequest denials;
    denials.filter.since = since;
    denials.filter.decision = audit::DecisionFilter::denied;
    view.denials = ask(trail, denials, sources.audit_row_limit);
    if (view.denials) {
        keep_newest(*view.denials, recent_rows);
    }
    view.audit_problem = trail.problem;
    for (net::HandshakeFailure& failure : net::recent_handshake_failures()) {
        // The bound is inclusive: a failure exactly one hour old is still listed.
        if (failure.time >= since) {
            view.refused_handshakes.push_back(std::move(failure));
        }
    }
    if (sources.notifications) {
        view.notifications = sources.notifications();
    }
    if (sources.mails) {
        view.mails = sources.mails();
    }
    if (sources.serving) {
        view.serving = sources.serving();
    }
    // Without counts the document still names each kind of refusal, with zeros.
    view.console_refusals = app::console_refusal_counts().value_or(app::ConsoleRefusalCounts{});
    return {200, now_json(view), json_type};
}

// A question that cannot be read gives 400; a trail that cannot be opened, or that fails on the
// question, gives 503. JSON and CSV part only at the last step, so both obey the same row limit.
ConsoleAnswer search(const ConsoleSources& sources, std::string_view query, bool csv) {
    auto request = read_search(parse_query(query), sources.clock->utc());
    if (auto* error = std::get_if<SearchError>(&request)) {
        return {400, error->message + "\n"};
    }
    OpenedTrail trail = open_trail(sources);
    if (!trail.reader) {
        // `problem` can be dereferenced here because open_trail() sets it whenever it gives no
        // reader.
        return {503, *trail.problem + "\n"};
    }
    auto answer =
        run_search(*trail.reader, std::get<SearchRequest>(request), sources.audit_row_limit);
    if (auto* error = std::get_if<SearchError>(&answer)) {
        return {503, error->message + "\n"};
    }
    const SearchTable& table = std::get<SearchTable>(answer);
    if (csv) {
        return {200, table_csv(table), "text/csv; charset=utf-8", "ostiar-audit.csv"};
    }
    return {200, table_json(table), json_type};
}

// Paths are matched exactly: "/doors" is a page, "/doors/" falls through every test to the 404.
ConsoleAnswer serve(const ConsoleSources& sources, std::string_view path, std::string_view query) {
    for (const auto& [page, file] : pages) {
        if (path == page) {
            return embedded(file).value_or(not_found());
        }
    }
    if (path == "/api/doors") {
        return {200, doors_json(doors_view(sources, dcu::take_snapshot(*sources.shared))),
                json_type};
    }
    if (path == "/api/door") {
        return door(sources, query);
    }
    if (path == "/api/now") {
        return now_page(sources);
    }
    if (path == "/api/audit") {
        return search(sources, query, false);
    }
    if (path == "/api/audit.csv") {
        return search(sources, query, true);
    }
    // The script and the style sheet; no page is served by its file's name.
    if (path.size() > 1 && (path.ends_with(".js") || path.ends_with(".css") ||
                            path.ends_with(".png") || path.ends_with(".ico"))) {
        // The embedded names have no leading slash: "/x.js" is looked up as "x.js".
        return embedded(path.substr(1)).value_or(not_found());
    }
    return not_found();
}

}  // namespace

// Endings are compared as written, case included. The type matters beyond display: every response
// carries nosniff, and a browser then refuses a script or style sheet sent under another type.
std::string_view content_type_of(std::string_view name) {
    if (name.ends_with(".html")) {
        return "text/html; charset=utf-8";
    }
    if (name.ends_with(".js")) {
        return "text/javascript; charset=utf-8";
    }
    if (name.ends_with(".css")) {
        return "text/css; charset=utf-8";
    }
    if (name.ends_with(".png")) {
        return "image/png";
    }
    return "application/octet-stream";
}

// The returned function owns the sources. `shared`, `since` and `clock` must be set, as they are
// dereferenced without a test; audit_database, notifications, mails and serving may be empty and
// are tested before use.
ConsoleApplication make_console_application(ConsoleSources sources) {
    assert(sources.shared && sources.since && sources.clock);
    return [sources = std::move(sources)](std::string_view path, std::string_view query) {
        return serve(sources, path, query);
    };
}

}  // namespace ostiar::console
