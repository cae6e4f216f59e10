// ostiar-cards: asks and changes the access policy of ostiar's working directory, with the
// service's own loader and decision, so the tool and the service cannot disagree.
#include <cstdio>
#include <filesystem>
#include <variant>

#include <fmt/format.h>

#include "access/load_policy.hpp"
#include "at_time.hpp"
#include "atomic_write.hpp"
#include "card_edit.hpp"
#include "core/file_text.hpp"
#include "options.hpp"
#include "policy_check.hpp"
#include "queries.hpp"
#include "report.hpp"
#include "service_reload.hpp"
#include "site.hpp"
#include "working_directory.hpp"

namespace {

using namespace ostiar;
using namespace ostiar::cards;

// Standard output is flushed first so that lines already printed come before the message when both
// streams go to one place. The returned 1 is the exit status, so callers can write return
// refuse(...).
int refuse(std::string_view message) {
    std::fflush(stdout);
    fmt::print(stderr, "ostiar-cards: {}\n", message);
    return 1;
}

// The policy is checked against the time of the call, and what conclude returns becomes the exit
// status.
int run_check(const Options& options, const std::filesystem::path& directory) {
    check::Report report;
    check_policy(directory, options.strict, access::local_time_of(std::chrono::system_clock::now()),
                 report);
    return report.conclude("ostiar-cards", "access policy");
}

// The time is worked out before the site is loaded, so a wrong --at is reported without reading
// the files. After that the query sees one fixed time, however long loading takes.
int run_query(const Options& options, const std::filesystem::path& directory) {
    const auto time = query_time(options.at);
    if (const auto* error = std::get_if<std::string>(&time)) {
        return refuse(*error);
    }
    const auto site = load_site(directory);
    if (const auto* error = std::get_if<std::string>(&site)) {
        return refuse(*error);
    }
    const Site& loaded = std::get<Site>(site);
    const auto& at = std::get<access::LocalTime>(time);
    // parse_options has already checked the number of arguments, two for explain and one for the
    // others, so indexing is in range. The default is the cards command, as main sends only these
    // three here.
    switch (options.command) {
        case Command::explain:
            return explain(loaded, options.arguments[0], options.arguments[1], at);
        case Command::doors:
            return doors(loaded, options.arguments[0]);
        default:
            return cards_of_door(loaded, options.arguments[0], at);
    }
}

// Turns the command line into an edit without writing anything. The first argument is the card,
// except for import, where it is the path of the file to read.
std::variant<CardsEdit, std::string> edit_of(const Options& options,
                                             const std::optional<std::string>& old_text) {
    const std::string& argument = options.arguments[0];
    switch (options.command) {
        case Command::add:
            // The order must be that of cards_columns: card, holder, groups, first day, last day,
            // state. add_card takes the first as the card and the second as the holder.
            return add_card(old_text,
                            {argument, options.holder, options.groups, options.valid_from,
                             options.valid_until, options.blocked ? "blocked" : "active"});
        case Command::block:
            return set_card_state(old_text, argument, access::CardState::blocked);
        case Command::unblock:
            return set_card_state(old_text, argument, access::CardState::active);
        case Command::remove:
            return remove_card(old_text, argument);
        default:
            // A file that cannot be read becomes a message like the other refusals, so run_edit
            // has one error path for all edits.
            try {
                return import_cards(old_text, core::read_file_text(argument));
            } catch (const core::FileTextError& error) {
                return fmt::format("could not read {}: {}", argument, error.what());
            }
    }
}

// Everything that can refuse the change comes before replace_file: the site's configuration,
// access.toml, the current cards.csv, the edit and the parse of the result. Up to that point the
// files are only read.
int run_edit(const Options& options, const std::filesystem::path& directory) {
    auto config = load_site_config(directory);
    if (const auto* error = std::get_if<std::string>(&config)) {
        return refuse(*error);
    }
    const SiteConfig& site = std::get<SiteConfig>(config);
    auto access_text = access::read_policy_file(directory, access::access_file_name);
    if (const auto* problem = std::get_if<access::PolicyProblem>(&access_text)) {
        return refuse(describe(*problem));
    }
    const auto& access = std::get<std::optional<std::string>>(access_text);
    // A missing file is not a read problem but an empty optional. For access.toml it ends the
    // command; for cards.csv below it is passed on, and the edit starts without cards.
    if (!access) {
        return refuse(fmt::format("there is no {} in {}: ostiar does not read {} without it",
                                  access::access_file_name, directory.string(),
                                  access::cards_file_name));
    }
    auto cards_text = access::read_policy_file(directory, access::cards_file_name);
    if (const auto* problem = std::get_if<access::PolicyProblem>(&cards_text)) {
        return refuse(describe(*problem));
    }
    auto edit = edit_of(options, std::get<std::optional<std::string>>(cards_text));
    if (const auto* error = std::get_if<std::string>(&edit)) {
        return refuse(*error);
    }
    const CardsEdit& change = std::get<CardsEdit>(edit);
    // The result must load as the service would load it, or the file stays as it is.
    const auto loaded =
        access::parse_policy(*access, &change.text, site.master_cards, site.dcu_ids);
    if (const auto* problem = std::get_if<access::PolicyProblem>(&loaded)) {
        return refuse(fmt::format("the change is refused, {} is left as it was: {}",
                                  access::cards_file_name, describe(*problem)));
    }
    // This comes after the parse, so a policy that does not load is reported even if the edit
    // changes nothing. Without a change there is neither a write nor a reload, even with --reload.
    if (change.changes.empty()) {
        fmt::print("{}: no change\n", access::cards_file_name);
        return 0;
    }
    // access.toml serves as the model for owner and mode when cards.csv does not exist yet.
    if (const auto error = replace_file(directory / access::cards_file_name, change.text,
                                        directory / access::access_file_name)) {
        return refuse(*error);
    }
    // Indexed by CardChange::Kind, whose values are 0 for added, 1 for removed and 2 for changed.
    // A new kind needs a longer array.
    int counts[3] = {0, 0, 0};
    for (const CardChange& card : change.changes) {
        fmt::print("{}\n", describe(card));
        ++counts[card.kind];
    }
    fmt::print("{}: {} added, {} removed, {} changed\n", access::cards_file_name,
               counts[CardChange::added], counts[CardChange::removed], counts[CardChange::changed]);
    // The reload comes after the file is in place. If it fails, the exit status is 1 although
    // cards.csv already holds the change, which is why the message says what the service still
    // uses.
    if (options.reload) {
        if (const auto error = reload_service()) {
            return refuse(
                fmt::format("{}; ostiar keeps the cards it has until it reloads", *error));
        }
        fmt::print("ostiar reloads\n");
    }
    return 0;
}

}  // namespace

// Help asked for goes to standard output with status 0, a usage error to standard error with
// status 2. The other statuses come from the command that runs.
int main(int argc, char** argv) {
    const auto parsed = parse_options(argc, argv);
    if (const auto* help = std::get_if<HelpRequested>(&parsed)) {
        std::fputs(help->text.c_str(), stdout);
        return 0;
    }
    if (const auto* usage = std::get_if<UsageError>(&parsed)) {
        fmt::print(stderr, "ostiar-cards: {}\n{}", usage->message, usage->usage);
        return 2;
    }
    const Options& options = std::get<Options>(parsed);
    const std::filesystem::path directory = options.directory.value_or(check::default_directory());
    switch (options.command) {
        case Command::check:
            return run_check(options, directory);
        case Command::explain:
        case Command::doors:
        case Command::cards:
            return run_query(options, directory);
        // The remaining commands are add, block, unblock, remove and import, which all change
        // cards.csv.
        default:
            return run_edit(options, directory);
    }
}
