#include "config_keys.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/config.hpp"
#include "core/file_text.hpp"
#include "core/toml_nesting.hpp"
#include "core/utf8.hpp"
#include "near_name.hpp"

namespace ostiar::check {

namespace {

enum class Kind { value, table, array_of_tables };

// One key that the service reads. Kept beside the service's readers (core/config.cpp, one table
// of fields per TOML table): a key added there must be added here too, or ostiar-check calls it
// unknown.
struct KnownKey {
    std::string_view name;
    Kind kind;
    std::span<const KnownKey> children;  // the keys of a table or of each table of the array
};

constexpr KnownKey server_keys[] = {
    {"ip", Kind::value, {}},
    {"port", Kind::value, {}},
    {"log_level", Kind::value, {}},
};
constexpr KnownKey smtp_keys[] = {
    {"fqdn", Kind::value, {}},     {"port", Kind::value, {}},     {"auth_type", Kind::value, {}},
    {"username", Kind::value, {}}, {"password", Kind::value, {}},
};
constexpr KnownKey notification_keys[] = {
    {"email", Kind::value, {}},         {"sender", Kind::value, {}},
    {"group_seconds", Kind::value, {}}, {"flap_changes", Kind::value, {}},
    {"flap_minutes", Kind::value, {}},  {"startup_seconds", Kind::value, {}},
    {"retry_seconds", Kind::value, {}},
};
constexpr KnownKey global_dcu_keys[] = {
    {"door_timeout", Kind::value, {}},
    {"heartbeat_timeout", Kind::value, {}},
};
constexpr KnownKey cards_keys[] = {
    {"granted", Kind::value, {}},
};
constexpr KnownKey global_keys[] = {
    {"notification", Kind::table, notification_keys},
    {"dcu", Kind::table, global_dcu_keys},
    {"cards", Kind::table, cards_keys},
};
constexpr KnownKey dcu_keys[] = {
    {"id_string", Kind::value, {}},
    {"door_timeout", Kind::value, {}},
    {"notify", Kind::value, {}},
};
constexpr KnownKey status_keys[] = {
    {"socket", Kind::value, {}},
};
constexpr KnownKey document_keys[] = {
    {"server", Kind::table, server_keys}, {"smtp", Kind::table, smtp_keys},
    {"global", Kind::table, global_keys}, {"dcu_list", Kind::array_of_tables, dcu_keys},
    {"status", Kind::table, status_keys},
};

std::string child_path(std::string_view parent, std::string_view key) {
    return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

// Every known key's dotted path whose last part is `name` (letter case ignored), for a key that
// was written in the wrong table: `granted` directly under [global].
void find_elsewhere(std::string_view name, std::span<const KnownKey> keys, const std::string& path,
                    std::vector<std::string>& found) {
    for (const KnownKey& key : keys) {
        const std::string key_path = child_path(path, key.name);
        if (name_distance(name, key.name) == 0) {
            found.push_back(key_path);
        }
        find_elsewhere(name, key.children, key_path, found);
    }
}

// What the unknown key at path (in a table whose keys are `siblings`) was probably meant to be.
std::optional<std::string> suggestion(std::string_view name, const std::string& parent,
                                      std::span<const KnownKey> siblings) {
    std::vector<std::string_view> names;
    for (const KnownKey& key : siblings) {
        names.push_back(key.name);
    }
    if (auto near = nearest_name(name, names)) {
        return child_path(parent, *near);
    }
    std::vector<std::string> elsewhere;
    find_elsewhere(name, document_keys, "", elsewhere);
    if (elsewhere.size() == 1) {
        return elsewhere.front();
    }
    return std::nullopt;
}

class UnknownKeyWalk {
  public:
    UnknownKeyWalk(bool strict, Report& report) : strict_(strict), report_(report) {}

    void table(const toml::table& table, const std::string& path, std::span<const KnownKey> known) {
        for (auto&& [key, value] : table) {
            const std::string key_path = child_path(path, key.str());
            const KnownKey* match = nullptr;
            for (const KnownKey& candidate : known) {
                if (candidate.name == key.str()) {
                    match = &candidate;
                    break;
                }
            }
            if (match == nullptr) {
                unknown(key, key_path, path, known);
            } else {
                descend(*match, value, key_path);
            }
        }
    }

    // The findings in the order of the file's lines (the walk goes by key name).
    void report_findings() {
        std::stable_sort(findings_.begin(), findings_.end(),
                         [](const Finding& a, const Finding& b) { return a.line < b.line; });
        for (const Finding& finding : findings_) {
            report_.warning_or_error(strict_, finding.text);
        }
    }

    bool empty() const { return findings_.empty(); }

  private:
    // A value of the wrong type is reported by loading the file; only what can hold keys is
    // walked.
    void descend(const KnownKey& known, const toml::node& value, const std::string& path) {
        if (known.kind == Kind::table && value.is_table()) {
            table(*value.as_table(), path, known.children);
        } else if (known.kind == Kind::array_of_tables && value.is_array()) {
            const toml::array& array = *value.as_array();
            for (std::size_t i = 0; i < array.size(); ++i) {
                if (const toml::table* element = array.get(i)->as_table()) {
                    table(*element, fmt::format("{}[{}]", path, i), known.children);
                }
            }
        }
    }

    void unknown(const toml::key& key, const std::string& path, const std::string& parent,
                 std::span<const KnownKey> siblings) {
        // Only the key's name is shown, never its value: it may be a misspelt password.
        const std::string what = fmt::format("{} line {}: unknown key `{}`, which ostiar skips",
                                             core::config_file_name, key.source().begin.line, path);
        const auto meant = suggestion(key.str(), parent, siblings);
        findings_.push_back(
            {key.source().begin.line,
             meant ? fmt::format("{}; did you mean `{}`? Correct the name", what, *meant)
                   : fmt::format("{}; remove it, or correct it to a key of ostiar(8)", what)});
    }

    struct Finding {
        toml::source_index line;
        std::string text;
    };

    bool strict_;
    Report& report_;
    std::vector<Finding> findings_;
};

}  // namespace

void check_unknown_keys(bool strict, Report& report) {
    std::string text;
    try {
        text = core::read_file_text(core::config_file_name);
    } catch (const std::system_error&) {
        return;
    }
    std::string_view view = text;
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (!core::is_valid_utf8(view)) {
        return;
    }
    if (view.starts_with(bom)) {
        view.remove_prefix(bom.size());
    }
    // The service's loader has already reported a document nested this deep; parsing it would
    // exhaust the stack.
    if (core::find_excess_nesting(view)) {
        return;
    }
    toml::table document;
    try {
        document = toml::parse(view, std::string_view(core::config_file_name));
    } catch (const toml::parse_error&) {
        return;
    }
    UnknownKeyWalk walk(strict, report);
    walk.table(document, "", document_keys);
    walk.report_findings();
    if (walk.empty()) {
        report.info(
            fmt::format("  every key of {} is one that ostiar reads", core::config_file_name));
    }
}

}  // namespace ostiar::check
