// What ostiar-cards reads of a working directory: the configuration's master cards and DCUs, and
// the access policy, loaded with the service's own code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "access/access_policy.hpp"

namespace ostiar::cards {

struct SiteDcu {
    std::string id;
    std::uint16_t door_timeout = 0;  // resolved as the service resolves it
};

// The parts of ostiar_conf.toml the access policy depends on.
struct SiteConfig {
    std::vector<std::string> master_cards;
    std::vector<SiteDcu> dcus;  // in dcu_list's order
    std::vector<std::string> dcu_ids;
};

// ostiar_conf.toml in `directory`, or the loader's diagnostic.
std::variant<SiteConfig, std::string> load_site_config(const std::filesystem::path& directory);

// The DCU of dcu_list with this id, if any.
const SiteDcu* find_dcu(const SiteConfig& config, std::string_view id);

struct Site {
    SiteConfig config;
    access::LoadedPolicy loaded;
};

// The configuration and the policy; the first fault as text, as ostiar would report it.
std::variant<Site, std::string> load_site(const std::filesystem::path& directory);

}  // namespace ostiar::cards
