#include "core/config.hpp"

#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/file_text.hpp"
#include "core/startup_error.hpp"
#include "core/toml_nesting.hpp"
#include "core/utf8.hpp"

namespace ostiar::core {

namespace {

// Where in the document a diagnostic points: the dotted key path and the source position.
struct Place {
    std::optional<std::string> path;  // "" for the document itself, none for a syntax error
    toml::source_region region;
};

std::string describe_place(const Place& place) {
    std::string where;
    if (place.path) {
        where = place.path->empty() ? "the top-level table, " : fmt::format("`{}`, ", *place.path);
    }
    return fmt::format("{}line {}, column {}", where, place.region.begin.line,
                       place.region.begin.column);
}

[[noreturn]] void fail(std::string_view message, const Place& place) {
    throw ConfigError(fmt::format("could not load {}: {} (at {})", config_file_name, message,
                                  describe_place(place)));
}

std::string child_path(const std::string& parent, std::string_view key) {
    return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

// Never repeats a value that sits under a secret key.
bool is_secret(const std::string& path) {
    return path == "smtp.password";
}

std::string describe_found(const toml::node& node, const std::string& path) {
    const bool reveal = !is_secret(path);
    switch (node.type()) {
        case toml::node_type::string:
            return reveal ? fmt::format("string \"{}\"", node.as_string()->get()) : "a string";
        case toml::node_type::integer:
            return reveal ? fmt::format("integer `{}`", node.as_integer()->get()) : "an integer";
        case toml::node_type::floating_point: {
            if (!reveal) {
                return "a floating point number";
            }
            std::ostringstream text;
            text << *node.as_floating_point();
            return fmt::format("floating point `{}`", text.str());
        }
        case toml::node_type::boolean:
            return reveal ? fmt::format("boolean `{}`", node.as_boolean()->get()) : "a boolean";
        case toml::node_type::date:
            return "a date";
        case toml::node_type::time:
            return "a time";
        case toml::node_type::date_time:
            return "a date-time";
        case toml::node_type::table:
            return "a table";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::none:
            break;
    }
    return "nothing";
}

[[noreturn]] void fail_type(const toml::node& node, const std::string& path,
                            std::string_view expected) {
    fail(fmt::format("invalid type: {}, expected {}", describe_found(node, path), expected),
         {path, node.source()});
}

std::string read_string(const toml::node& node, const std::string& path) {
    const auto* value = node.as_string();
    if (value == nullptr) {
        fail_type(node, path, "a string");
    }
    return value->get();
}

template <typename T>
T read_unsigned(const toml::node& node, const std::string& path) {
    constexpr auto max = std::numeric_limits<T>::max();
    const std::string expected = fmt::format("an integer from 0 to {}", max);
    // Only TOML integers: a whole float such as 443.0 is a different type, not a number to round.
    const auto* value = node.as_integer();
    if (value == nullptr) {
        fail_type(node, path, expected);
    }
    const std::int64_t number = value->get();
    if (number < 0 || number > static_cast<std::int64_t>(max)) {
        fail(fmt::format("invalid value: integer `{}`, expected {}", number, expected),
             {path, node.source()});
    }
    return static_cast<T>(number);
}

template <typename T>
std::vector<T> read_array(const toml::node& node, const std::string& path,
                          std::string_view expected,
                          const std::function<T(const toml::node&, const std::string&)>& element) {
    const auto* array = node.as_array();
    if (array == nullptr) {
        fail_type(node, path, expected);
    }
    std::vector<T> result;
    result.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
        result.push_back(element(*array->get(i), fmt::format("{}[{}]", path, i)));
    }
    return result;
}

// An unsigned setting that must lie between `low` and `high`: beyond them it is a mistake, not a
// choice (a grouping window of a week).
std::uint32_t read_between(const toml::node& node, const std::string& path, std::uint32_t low,
                           std::uint32_t high) {
    const std::string expected = fmt::format("an integer from {} to {}", low, high);
    const auto* value = node.as_integer();
    if (value == nullptr) {
        fail_type(node, path, expected);
    }
    const std::int64_t number = value->get();
    if (number < low || number > high) {
        fail(fmt::format("invalid value: integer `{}`, expected {}", number, expected),
             {path, node.source()});
    }
    return static_cast<std::uint32_t>(number);
}

bool read_bool(const toml::node& node, const std::string& path) {
    const auto* value = node.as_boolean();
    if (value == nullptr) {
        fail_type(node, path, "a boolean");
    }
    return value->get();
}

std::vector<std::string> read_string_array(const toml::node& node, const std::string& path) {
    return read_array<std::string>(node, path, "an array of strings", read_string);
}

// One key of a record: whether it must be present and how to convert its value.
struct Field {
    std::string_view name;
    bool required;
    std::function<void(const toml::node&, const std::string&)> read;
};

// Converts the keys of one table in the order the reader walks them, skips keys the record does
// not define, then reports the first required field (in declaration order) that was not seen.
void read_table(const toml::node& node, const std::string& path, std::span<const Field> fields,
                std::string_view expected) {
    const auto* table = node.as_table();
    if (table == nullptr) {
        fail_type(node, path, expected);
    }
    std::vector<bool> seen(fields.size(), false);
    for (auto&& [key, value] : *table) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name != key.str()) {
                continue;
            }
            const std::string key_path = child_path(path, key.str());
            if (seen[i]) {
                fail(fmt::format("duplicate field `{}`", key.str()), {key_path, value.source()});
            }
            seen[i] = true;
            fields[i].read(value, key_path);
            break;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i]) {
            fail(fmt::format("missing field `{}`", fields[i].name), {path, table->source()});
        }
    }
}

ServerConfig read_server(const toml::node& node, const std::string& path) {
    ServerConfig server;
    const Field fields[] = {
        {"ip", true, [&](auto& n, auto& p) { server.ip = read_string(n, p); }},
        {"port", true, [&](auto& n, auto& p) { server.port = read_unsigned<std::uint16_t>(n, p); }},
        {"log_level", true,
         [&](auto& n, auto& p) { server.log_level = read_unsigned<std::uint8_t>(n, p); }},
    };
    read_table(node, path, fields, "table ServerConfig");
    return server;
}

SmtpConfig read_smtp(const toml::node& node, const std::string& path) {
    SmtpConfig smtp;
    const Field fields[] = {
        {"fqdn", true, [&](auto& n, auto& p) { smtp.fqdn = read_string(n, p); }},
        {"port", true, [&](auto& n, auto& p) { smtp.port = read_unsigned<std::uint16_t>(n, p); }},
        {"auth_type", true, [&](auto& n, auto& p) { smtp.auth_type = read_string(n, p); }},
        {"username", true, [&](auto& n, auto& p) { smtp.username = read_string(n, p); }},
        {"password", true, [&](auto& n, auto& p) { smtp.password = read_string(n, p); }},
    };
    read_table(node, path, fields, "table SmtpConfig");
    return smtp;
}

GlobalNotificationConfig read_notification(const toml::node& node, const std::string& path) {
    GlobalNotificationConfig notification;
    const Field fields[] = {
        {"email", true, [&](auto& n, auto& p) { notification.email = read_string_array(n, p); }},
        {"sender", false, [&](auto& n, auto& p) { notification.sender = read_string(n, p); }},
        {"group_seconds", false,
         [&](auto& n, auto& p) { notification.group_seconds = read_between(n, p, 0, 3600); }},
        {"flap_changes", false,
         [&](auto& n, auto& p) { notification.flap_changes = read_between(n, p, 0, 1000); }},
        {"flap_minutes", false,
         [&](auto& n, auto& p) { notification.flap_minutes = read_between(n, p, 0, 1440); }},
        {"startup_seconds", false,
         [&](auto& n, auto& p) { notification.startup_seconds = read_between(n, p, 0, 3600); }},
        {"retry_seconds", false,
         [&](auto& n, auto& p) { notification.retry_seconds = read_between(n, p, 1, 3600); }},
    };
    read_table(node, path, fields, "table GlobalNotificationConfig");
    // Flapping needs both halves; a single change is no flapping.
    if (notification.flap_changes == 1 ||
        (notification.flap_changes == 0) != (notification.flap_minutes == 0)) {
        fail("flap_changes (2 or more) and flap_minutes (1 or more) go together",
             {path, node.source()});
    }
    return notification;
}

GlobalDcuConfig read_global_dcu(const toml::node& node, const std::string& path) {
    GlobalDcuConfig dcu;
    const Field fields[] = {
        {"door_timeout", true,
         [&](auto& n, auto& p) { dcu.door_timeout = read_unsigned<std::uint16_t>(n, p); }},
        {"heartbeat_timeout", true,
         [&](auto& n, auto& p) { dcu.heartbeat_timeout = read_unsigned<std::uint16_t>(n, p); }},
    };
    read_table(node, path, fields, "table GlobalDcuConfig");
    return dcu;
}

GlobalCardsConfig read_cards(const toml::node& node, const std::string& path) {
    GlobalCardsConfig cards;
    const Field fields[] = {
        {"granted", false, [&](auto& n, auto& p) { cards.granted = read_string_array(n, p); }},
    };
    read_table(node, path, fields, "table GlobalCardsConfig");
    return cards;
}

GlobalConfig read_global(const toml::node& node, const std::string& path) {
    GlobalConfig global;
    const Field fields[] = {
        {"notification", true,
         [&](auto& n, auto& p) { global.notification = read_notification(n, p); }},
        {"dcu", true, [&](auto& n, auto& p) { global.dcu = read_global_dcu(n, p); }},
        {"cards", false, [&](auto& n, auto& p) { global.cards = read_cards(n, p); }},
    };
    read_table(node, path, fields, "table GlobalConfig");
    return global;
}

DcuConfig read_dcu(const toml::node& node, const std::string& path) {
    DcuConfig dcu;
    const Field fields[] = {
        {"id_string", true, [&](auto& n, auto& p) { dcu.id_string = read_string(n, p); }},
        {"door_timeout", false,
         [&](auto& n, auto& p) { dcu.door_timeout = read_unsigned<std::uint16_t>(n, p); }},
        {"notify", false, [&](auto& n, auto& p) { dcu.notify = read_bool(n, p); }},
    };
    read_table(node, path, fields, "table DcuConfig");
    return dcu;
}

StatusConfig read_status(const toml::node& node, const std::string& path) {
    StatusConfig status;
    const Field fields[] = {
        {"socket", true, [&](auto& n, auto& p) { status.socket = read_string(n, p); }},
    };
    read_table(node, path, fields, "table StatusConfig");
    return status;
}

SystemConfig read_system(const toml::table& document) {
    SystemConfig config;
    const Field fields[] = {
        {"server", true, [&](auto& n, auto& p) { config.server = read_server(n, p); }},
        {"smtp", true, [&](auto& n, auto& p) { config.smtp = read_smtp(n, p); }},
        {"global", true, [&](auto& n, auto& p) { config.global = read_global(n, p); }},
        {"dcu_list", true,
         [&](auto& n, auto& p) {
             config.dcu_list = read_array<DcuConfig>(n, p, "an array of DCU tables", read_dcu);
         }},
        {"status", false, [&](auto& n, auto& p) { config.status = read_status(n, p); }},
    };
    read_table(document, "", fields, "table SystemConfig");
    return config;
}

// toml++ refuses a key given twice while parsing; say which key, as for any other duplicate.
std::string describe_parse_error(const toml::parse_error& error, std::string_view text) {
    std::string_view description = error.description();
    const auto& begin = error.source().begin;
    constexpr std::string_view redefinition = "Error while parsing key-value pair: cannot redefine";
    if (description.starts_with(redefinition) && begin.line > 0) {
        std::size_t line_start = 0;
        for (std::size_t line = 1; line < begin.line && line_start != std::string_view::npos;
             ++line) {
            line_start = text.find('\n', line_start);
            line_start = line_start == std::string_view::npos ? line_start : line_start + 1;
        }
        if (line_start != std::string_view::npos) {
            std::string_view line = text.substr(line_start);
            line = line.substr(0, line.find_first_of("=\n"));
            std::string_view key = line.substr(
                line.find_last_of('.') == std::string_view::npos ? 0 : line.find_last_of('.') + 1);
            auto first = key.find_first_not_of(" \t\"'");
            auto last = key.find_last_not_of(" \t\"'");
            if (first != std::string_view::npos) {
                return fmt::format("duplicate field `{}`", key.substr(first, last - first + 1));
            }
        }
    }
    return fmt::format("TOML parse error: {}", description);
}

}  // namespace

SocketAddressV4 SystemConfig::get_server_ip() const {
    auto address = parse_socket_address_v4(fmt::format("{}:{}", server.ip, server.port));
    if (!address) {
        // The value is not repeated: the diagnostic only says that it cannot be parsed.
        throw ConfigError("invalid socket address syntax in server.ip");
    }
    return *address;
}

SystemConfig parse_config(std::string_view text, std::string_view source_name) {
    if (!is_valid_utf8(text)) {
        throw ConfigError(
            fmt::format("could not read {}: stream did not contain valid UTF-8", source_name));
    }
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (text.starts_with(bom)) {
        text.remove_prefix(bom.size());
    }
    // The reader recurses per level: a file nested deeper than any configuration would overflow
    // the stack instead of failing.
    if (const auto deep = find_excess_nesting(text)) {
        throw ConfigError(fmt::format(
            "could not load {}: keys, tables or arrays nested more than {} levels deep (at line "
            "{}, column {})",
            config_file_name, max_toml_nesting, deep->line, deep->column));
    }
    toml::table document;
    try {
        document = toml::parse(text, std::string_view(source_name));
    } catch (const toml::parse_error& error) {
        fail(describe_parse_error(error, text), {std::nullopt, error.source()});
    }
    return read_system(document);
}

SystemConfig load_config_from_path(const std::filesystem::path& path) {
    std::string text;
    try {
        text = read_file_text(path);
    } catch (const std::system_error& error) {
        throw ConfigError(fmt::format("could not read {}: {}", path.string(),
                                      describe_os_error(error.code().value())));
    }
    return parse_config(text, path.string());
}

SystemConfig load_config_from_file() {
    return load_config_from_path(config_file_name);
}

}  // namespace ostiar::core
