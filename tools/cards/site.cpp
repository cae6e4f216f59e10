/*
 * Reads the configuration first and then the access policy, which needs the configuration's master
 * cards and DCU ids. Either step can fail, and its diagnostic is then returned as text in place of
 * the result.
 */
#include "site.hpp"

#include <algorithm>

#include "access/load_policy.hpp"
#include "core/config.hpp"

namespace ostiar::cards {

std::variant<SiteConfig, std::string> load_site_config(const std::filesystem::path& directory) {
    core::SystemConfig config;
    try {
        config = core::load_config_from_path(directory / core::config_file_name);
    } catch (const core::ConfigError& error) {
        return std::string(error.what());
    }
    SiteConfig site;
    site.master_cards = config.global.cards.granted;
    for (const core::DcuConfig& dcu : config.dcu_list) {
        // A DCU's own door_timeout wins; without one, the global value applies.
        site.dcus.push_back(
            SiteDcu{dcu.id_string, dcu.door_timeout.value_or(config.global.dcu.door_timeout)});
        site.dcu_ids.push_back(dcu.id_string);
    }
    return site;
}

// The pointer refers into config.dcus, so it is valid only while that configuration lives and its
// vector is unchanged. An unknown id gives null.
const SiteDcu* find_dcu(const SiteConfig& config, std::string_view id) {
    const auto found = std::find_if(config.dcus.begin(), config.dcus.end(),
                                    [&](const SiteDcu& dcu) { return dcu.id == id; });
    return found == config.dcus.end() ? nullptr : &*found;
}

std::variant<Site, std::string> load_site(const std::filesystem::path& directory) {
    auto config = load_site_config(directory);
    if (auto* error = std::get_if<std::string>(&config)) {
        return std::move(*error);
    }
    Site site;
    site.config = std::move(std::get<SiteConfig>(config));
    auto loaded = access::load_policy(directory, site.config.master_cards, site.config.dcu_ids);
    // A problem ends the load, so a returned Site has both parts filled in.
    if (const auto* problem = std::get_if<access::PolicyProblem>(&loaded)) {
        return describe(*problem);
    }
    site.loaded = std::move(std::get<access::LoadedPolicy>(loaded));
    return site;
}

}  // namespace ostiar::cards
