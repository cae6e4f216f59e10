#include "config_keys.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/config.hpp"
#include "core/config_document.hpp"
#include "core/config_keys.hpp"
#include "core/file_text.hpp"
#include "near_name.hpp"

namespace ostiar::check {

namespace {

std::string child_path(std::string_view parent, std::string_view key) {
    return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

// Every known key's dotted path whose last part is `name` (letter case ignored), for a key that
// was written in the wrong table: `granted` directly under [global].
void find_elsewhere(std::string_view name, std::span<const core::ConfigKey> keys,
                    const std::string& path, std::vector<std::string>& found) {
    for (const core::ConfigKey& key : keys) {
        const std::string key_path = child_path(path, key.name);
        if (name_distance(name, key.name) == 0) {
            found.push_back(key_path);
        }
        find_elsewhere(name, key.children, key_path, found);
    }
}

// What the unknown key at path (in a table whose keys are `siblings`) was probably meant to be.
std::optional<std::string> suggestion(std::string_view name, const std::string& parent,
                                      std::span<const core::ConfigKey> siblings) {
    std::vector<std::string_view> names;
    for (const core::ConfigKey& key : siblings) {
        names.push_back(key.name);
    }
    if (auto near = nearest_name(name, names)) {
        return child_path(parent, *near);
    }
    std::vector<std::string> elsewhere;
    find_elsewhere(name, core::config_keys(), "", elsewhere);
    if (elsewhere.size() == 1) {
        return elsewhere.front();
    }
    return std::nullopt;
}

class UnknownKeyWalk {
  public:
    UnknownKeyWalk(bool strict, Report& report) : strict_(strict), report_(report) {}

    void table(const toml::table& table, const std::string& path,
               std::span<const core::ConfigKey> known) {
        for (auto&& [key, value] : table) {
            const std::string key_path = child_path(path, key.str());
            const core::ConfigKey* match = nullptr;
            for (const core::ConfigKey& candidate : known) {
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
    void descend(const core::ConfigKey& known, const toml::node& value, const std::string& path) {
        if (known.kind == core::KeyKind::table && value.is_table()) {
            table(*value.as_table(), path, known.children);
        } else if (known.kind == core::KeyKind::array_of_tables && value.is_array()) {
            const toml::array& array = *value.as_array();
            for (std::size_t i = 0; i < array.size(); ++i) {
                if (const toml::table* element = array.get(i)->as_table()) {
                    table(*element, fmt::format("{}[{}]", path, i), known.children);
                }
            }
        }
    }

    void unknown(const toml::key& key, const std::string& path, const std::string& parent,
                 std::span<const core::ConfigKey> siblings) {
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

void print_keys(std::span<const core::ConfigKey> keys, const std::string& parent) {
    for (const core::ConfigKey& key : keys) {
        const std::string path = child_path(parent, key.name);
        fmt::print(
            "{}\t{}\t{}\t{}\t{}\n", path, key.type,
            key.required ? std::string("required") : fmt::format("optional: {}", key.default_value),
            key.meaning, key.change == core::KeyChange::restart ? "restart" : "reload");
        print_keys(key.children,
                   key.kind == core::KeyKind::array_of_tables ? fmt::format("{}[]", path) : path);
    }
}

}  // namespace

void print_config_keys() {
    print_keys(core::config_keys(), "");
}

void check_unknown_keys(bool strict, Report& report) {
    std::string text;
    try {
        text = core::read_file_text(core::config_file_name);
    } catch (const core::FileTextError&) {
        return;
    }
    // A file the loader refuses has been reported by loading it; the walk needs a parsed one.
    toml::table document;
    try {
        document = core::parse_config_document(text, core::config_file_name);
    } catch (const core::ConfigError&) {
        return;
    }
    UnknownKeyWalk walk(strict, report);
    walk.table(document, "", core::config_keys());
    walk.report_findings();
    if (walk.empty()) {
        report.info(
            fmt::format("  every key of {} is one that ostiar reads", core::config_file_name));
    }
}

}  // namespace ostiar::check
