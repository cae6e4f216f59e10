/*
 * Warns when a configuration still holds values from the shipped example: recipients at reserved
 * domains, the example card or exactly the example DCUs. The three checks are independent and add
 * to the same Report, so one configuration can get several warnings and none of them stops the
 * rest.
 */
#include "example_values.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ostiar::check {

namespace {

// The values that packaging/ostiar_conf.toml ships as examples. When that file's examples change,
// change them here too; the tests run ostiar-check on the shipped file and expect each of them.
constexpr std::string_view example_card = "04A1B2C3D4E5F6";
constexpr std::array<std::string_view, 2> example_dcu_ids = {"door-1", "door-2"};

// Domains that never receive mail: reserved for documentation and examples (RFC 2606, 6761).
bool is_example_domain(std::string domain) {
    // The character is taken as unsigned because std::tolower is undefined for negative values,
    // which a plain char can have.
    std::transform(domain.begin(), domain.end(), domain.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A fully qualified name may end in a dot: `example.org.` is the same domain as `example.org`.
    while (domain.ends_with('.')) {
        domain.pop_back();
    }
    // The dot put before the name keeps the match to whole labels: `mail.example.org` matches,
    // `myexample.org` does not.
    for (std::string_view reserved : {"example.org", "example.com", "example.net"}) {
        if (domain == reserved || domain.ends_with(fmt::format(".{}", reserved))) {
            return true;
        }
    }
    return domain == "example" || domain.ends_with(".example") || domain == "invalid" ||
           domain.ends_with(".invalid");
}

void check_recipients(const core::SystemConfig& config, Report& report) {
    for (const std::string& address : config.global.notification.email) {
        // The domain follows the last @, since a quoted local part may contain one. An entry
        // without any, such as `root`, is a local mailbox and is passed over.
        const auto at = address.rfind('@');
        if (at == std::string::npos || !is_example_domain(address.substr(at + 1))) {
            continue;
        }
        report.warning(fmt::format(
            "global.notification.email lists '{}', an address at a domain reserved for examples "
            "that receives no mail: its notifications are lost; put the real recipients there "
            "(root@localhost for this host's own mailbox)",
            address));
    }
}

void check_cards(const core::SystemConfig& config, Report& report) {
    const auto& granted = config.global.cards.granted;
    if (std::find(granted.begin(), granted.end(), example_card) != granted.end()) {
        report.warning(fmt::format(
            "global.cards.granted holds '{}', the example card of the shipped configuration: a "
            "card with that number opens every door; remove it and list the site's cards",
            example_card));
    }
}

void check_dcus(const core::SystemConfig& config, Report& report) {
    // The views point into `config`, which outlives the set.
    std::set<std::string_view> ids;
    for (const core::DcuConfig& dcu : config.dcu_list) {
        ids.insert(dcu.id_string);
    }
    // Comparing sets ignores order and repeats but needs exactly these ids: door-2, door-1 gets
    // the warning, while door-1 alone, or both beside a third DCU, does not.
    if (ids == std::set<std::string_view>(example_dcu_ids.begin(), example_dcu_ids.end())) {
        report.warning(fmt::format(
            "dcu_list holds only '{}', the example DCUs of the shipped configuration: list the "
            "site's DCUs, each by the id in its certificate's common name",
            fmt::join(example_dcu_ids, "' and '")));
    }
}

}  // namespace

void check_example_values(const core::SystemConfig& config, Report& report) {
    check_recipients(config, report);
    check_cards(config, report);
    check_dcus(config, report);
}

}  // namespace ostiar::check
