/*
 * Holds the table of configuration keys that drives the reading of the TOML document. Each entry
 * is a compile-time record made from a pointer to the field it fills; that pointer selects the
 * reader, the type text for diagnostics and the functions that print or copy the field. Entries
 * reach their fields through `void*`, so keys of different records share one entry type. Tables
 * hold the keys of the tables below them, and reading starts at the document's table and descends
 * through the readers. Static assertions check the whole tree, so a malformed entry stops the
 * build.
 */
#include "core/config_keys.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/config.hpp"
#include "core/config_read.hpp"
#include "core/debug_text.hpp"

namespace ostiar::core {

namespace {

// The record and the field type of a pointer to a record's field.
template <typename>
struct Member;
// Matches a pointer to a data member and splits its type in two. The primary template is only
// declared, so an entry given anything else fails to compile.
template <typename Record, typename Field>
struct Member<Field Record::*> {
    using record = Record;
    using field = Field;
};
// The readers cast their `void*` to this type, so it must be exactly the record that the pointer
// was made from. The field has to be declared in the record itself: for an inherited field C++
// gives the pointer the base's type, and this would name the base.
template <auto member>
using RecordOf = typename Member<decltype(member)>::record;
template <auto member>
using FieldOf = typename Member<decltype(member)>::field;

// Strips one `std::optional` from a field's type, so that a table which may be absent and one
// which must be there are read and described through the same `Table` specialisation.
template <typename T>
struct Unwrapped {
    using type = T;
};
template <typename T>
struct Unwrapped<std::optional<T>> {
    using type = T;
};

// "an integer from <low> to <high>", made at compile time so that the text cannot drift from the
// range that is checked.
template <std::uint64_t low, std::uint64_t high>
constexpr auto range_text = [] {
    // `digits10` counts the digits that every value can hold, 19 for 64 bits; the largest value,
    // 18446744073709551615, has one more, so 20 are reserved per number.
    constexpr std::size_t digits = std::numeric_limits<std::uint64_t>::digits10 + 1;
    constexpr std::string_view prefix = "an integer from ";
    constexpr std::string_view middle = " to ";
    // Sized for the worst case: 16 characters of prefix, 4 in the middle and two numbers of 20
    // digits make 60. The part in use is tracked in `size`, since most ranges need far less.
    std::array<char, prefix.size() + middle.size() + 2 * digits> text{};
    std::size_t size = 0;
    const auto append_text = [&](std::string_view part) {
        // `copy` returns how many characters it wrote, so `size` ends up just past them, where the
        // next part starts. No terminating zero is written.
        size += part.copy(&text[size], part.size());
    };
    const auto append_number = [&](std::uint64_t number) {
        std::array<char, digits> reversed{};
        std::size_t count = 0;
        // The body runs before the test so that 0 still yields one digit; with a plain `while` the
        // range from 0 would have no lower number in its text.
        do {
            reversed[count++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number > 0);
        // Division yields the last digit first: 3600 is stored as 0, 0, 6, 3 and copied out from
        // the end as "3600".
        while (count > 0) {
            text[size++] = reversed[--count];
        }
    };
    append_text(prefix);
    append_number(low);
    append_text(middle);
    append_number(high);
    // The length travels with the array because the array is longer than the text; a view of all
    // of it would end in zero characters.
    return std::pair{text, size};
}();

// Views the characters inside `range_text`, a namespace-scope constant, so the view stays valid
// for the whole run and can be stored in the key entries. `range_type<1, 3600>` reads "an integer
// from 1 to 3600".
template <std::uint64_t low, std::uint64_t high>
constexpr std::string_view range_type{range_text<low, high>.first.data(),
                                      range_text<low, high>.second};

// How a field of each C++ type is read, and how the diagnostics name the TOML value it takes:
// here an unsigned integer, below the other types.
template <typename T>
struct Value {
    // This primary template takes every type without a specialisation below, so a field of an
    // unsupported type ends here with a message instead of being converted silently. `bool` counts
    // as unsigned too, but has its own specialisation.
    static_assert(std::is_unsigned_v<T>, "a field of a type that the loader has no reader for");
    // TOML integers are signed 64-bit, so a field must not promise a range that no document could
    // express. A `std::uint32_t` passes; a `std::uint64_t` does not.
    static_assert(std::numeric_limits<T>::max() <= std::numeric_limits<std::int64_t>::max());
    static constexpr std::string_view type = range_type<0, std::numeric_limits<T>::max()>;
    static T read(const toml::node& node, const std::string& path) {
        // The cast relies on the reader refusing a number outside 0 to the maximum it is given
        // here, which is the field type's own.
        return static_cast<T>(read_config_integer(node, path, std::numeric_limits<T>::max(), type));
    }
    // A field as narrow as `std::uint8_t` is promoted to `int` here and prints as a number, not as
    // a character.
    static std::string text(T value) { return std::to_string(value); }
};

template <>
struct Value<std::string> {
    static constexpr std::string_view type = "a string";
    static std::string read(const toml::node& node, const std::string& path) {
        return read_config_string(node, path, type);
    }
    // Returned as it stands, without quotes, whereas the diagnostics quote a string through
    // `debug_quoted`.
    static std::string text(const std::string& value) { return value; }
};

template <>
struct Value<bool> {
    static constexpr std::string_view type = "a boolean";
    static bool read(const toml::node& node, const std::string& path) {
        return read_config_bool(node, path, type);
    }
    static std::string text(bool value) { return value ? "true" : "false"; }
};

template <>
struct Value<std::vector<std::string>> {
    static constexpr std::string_view type = "an array of strings";
    static std::vector<std::string> read(const toml::node& node, const std::string& path) {
        // A reference into the parsed document, which must outlive this call; the strings are
        // copied out of it one by one.
        const toml::array& array = read_config_array(node, path, type);
        std::vector<std::string> result;
        result.reserve(array.size());
        for (std::size_t i = 0; i < array.size(); ++i) {
            // Each element goes through the string reader with a path of its own, so a wrong
            // element is reported at its index and not at the array. `get` returns a pointer,
            // which the loop's bound keeps from being null.
            result.push_back(Value<std::string>::read(*array.get(i), config_element_path(path, i)));
        }
        return result;
    }
    // The elements are joined unquoted: `a` and `b` give `[a, b]`, and an empty array gives `[]`.
    static std::string text(const std::vector<std::string>& value) {
        return fmt::format("[{}]", fmt::join(value, ", "));
    }
};

// A listening address: an IPv4 address and a fixed port (port 0 would make the kernel pick
// another one at every start, where no scraper could find it).
template <>
struct Value<SocketAddressV4> {
    static constexpr std::string_view type =
        R"(an IPv4 address and a port from 1 to 65535, "a.b.c.d:port")";
    static SocketAddressV4 read(const toml::node& node, const std::string& path) {
        const std::string text = read_config_string(node, path, type);
        const std::optional<SocketAddressV4> address = parse_socket_address_v4(text);
        // The empty case is tested first, as `address->port` may only be read when parsing
        // succeeded. An address that parses but has port 0 gets the same message as one that does
        // not parse.
        if (!address || address->port == 0) {
            fail_config(
                fmt::format("invalid value: string {}, expected {}", debug_quoted(text), type),
                path, node.source());
        }
        // Reached only with a parsed address, which holds because `fail_config` does not return.
        return *address;
    }
    static std::string text(const SocketAddressV4& value) { return value.to_string(); }
};

// "HH:MM" on the 24-hour clock, both with two digits.
template <>
struct Value<DayTime> {
    static constexpr std::string_view type = R"(a time of day "HH:MM", from "00:00" to "23:59")";
    static DayTime read(const toml::node& node, const std::string& path) {
        const std::string text = read_config_string(node, path, type);
        // Gives the digit's value, or -1 for any other character. It indexes the text unchecked,
        // so it may only be called once the length is known.
        const auto digit = [&](std::size_t at) {
            return text[at] >= '0' && text[at] <= '9' ? text[at] - '0' : -1;
        };
        // The length comes first in the chain because `&&` stops at the first failure: for a
        // shorter string no character is looked at. "7:45" fails on its length and "07-45" on its
        // separator.
        const bool shaped = text.size() == 5 && text[2] == ':' && digit(0) >= 0 && digit(1) >= 0 &&
                            digit(3) >= 0 && digit(4) >= 0;
        // A text of the wrong shape becomes -1, so shape and range share the one test below.
        // "07:45" gives 7 and 45; "24:00" has the right shape but is refused for its hour.
        const int hour = shaped ? digit(0) * 10 + digit(1) : -1;
        const int minute = shaped ? digit(3) * 10 + digit(4) : -1;
        if (hour < 0 || hour > 23 || minute < 0 || minute > 59) {
            fail_config(
                fmt::format("invalid value: string {}, expected {}", debug_quoted(text), type),
                path, node.source());
        }
        // Both numbers are at most 59 by now, so the narrowing loses nothing.
        return DayTime{static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute)};
    }
    // Pads to two digits, so the text is one that `read` would take back: hour 7 and minute 5 give
    // "07:05".
    static std::string text(const DayTime& value) {
        return fmt::format("{:02}:{:02}", value.hour, value.minute);
    }
};

template <>
struct Value<LogLevel> {
    // The names are spelled out by hand here, while `read` compares with `log_level_names`; a
    // changed level name has to be changed in both.
    static constexpr std::string_view type = R"(one of "error", "warning", "info", "debug")";
    static LogLevel read(const toml::node& node, const std::string& path) {
        const std::string name = read_config_string(node, path, type);
        // The position of the matching name becomes the enumerator's value, so `log_level_names`
        // must list the names in the enumerators' order. The comparison is exact: "Info" is
        // refused.
        for (std::size_t index = 0; index < std::size(log_level_names); ++index) {
            if (name == log_level_names[index]) {
                return static_cast<LogLevel>(index);
            }
        }
        fail_config(fmt::format("invalid value: string {}, expected {}", debug_quoted(name), type),
                    path, node.source());
    }
    // The reverse of `read`, resting on the same order. The value must be one of the enumerators,
    // as the index is not checked.
    static std::string text(LogLevel value) {
        return std::string(log_level_names[static_cast<std::size_t>(value)]);
    }
};
// Keeps the index in `text` within the names, provided that `debug` stays the last enumerator and
// the values run from 0 without gaps. It compares the count only; two names swapped would still
// pass.
static_assert(std::size(log_level_names) == static_cast<std::size_t>(LogLevel::debug) + 1);

// An optional field is read as its value; absent, it stays empty.
template <typename T>
struct Value<std::optional<T>> : Value<T> {
    // Only the text differs from the plain type. `type` and `read` are inherited, so `read`
    // returns a plain `T`, and assigning it to the field is what makes the optional hold a value.
    static std::string text(const std::optional<T>& value) {
        return value ? Value<T>::text(*value) : std::string("none");
    }
};

// The keys of each record's table and how the diagnostics name it; specialised per record below,
// each after the tables it holds.
template <typename Record>
struct Table;

// The readers share one signature because the entries store them as function pointers, hence the
// key that goes unused here. `record` must point to the record that `member` belongs to; the cast
// cannot check it. The value is complete before it is assigned, so a read that throws leaves the
// field as it was.
template <auto member>
void read_value(const ConfigKey&, const toml::node& node, const std::string& path, void* record) {
    static_cast<RecordOf<member>*>(record)->*member = Value<FieldOf<member>>::read(node, path);
}

// An unsigned field whose sensible values lie between low and high: beyond them a value is a
// mistake, not a choice (a grouping window of a week).
template <auto member, std::uint64_t low, std::uint64_t high>
void read_in_range(const ConfigKey&, const toml::node& node, const std::string& path,
                   void* record) {
    using Field = FieldOf<member>;
    // The bounds are checked when the entry is compiled: a range that is reversed or too wide for
    // the field does not build, and the cast at the end cannot truncate.
    static_assert(std::is_unsigned_v<Field> && low <= high &&
                  high <= std::numeric_limits<Field>::max());
    constexpr std::string_view type = range_type<low, high>;
    // The upper bound is left to the shared reader, which takes no lower one; hence the separate
    // test below. With a range from 1 to 3600, a 0 gets past this call and is refused there.
    const std::int64_t number = read_config_integer(node, path, high, type);
    // `low` is made signed so that the comparison is between two signed numbers. When `low` is 0
    // the test has nothing left to refuse.
    if (number < static_cast<std::int64_t>(low)) {
        fail_config(fmt::format("invalid value: integer `{}`, expected {}", number, type), path,
                    node.source());
    }
    static_cast<RecordOf<member>*>(record)->*member = static_cast<Field>(number);
}

template <auto member>
void read_table(const ConfigKey& key, const toml::node& node, const std::string& path,
                void* record) {
    // Starts from the record's own initialisers. Filling a local and moving it in at the end means
    // that an error in any key below leaves the parent's field untouched. When the field is
    // optional, the move is also what marks the table as present, even if it sets no key.
    typename Unwrapped<FieldOf<member>>::type table{};
    read_config_table(node, path, key.children, key.type, &table);
    static_cast<RecordOf<member>*>(record)->*member = std::move(table);
}

template <auto member>
void read_array_of_tables(const ConfigKey& key, const toml::node& node, const std::string& path,
                          void* record) {
    using Element = typename FieldOf<member>::value_type;
    // Two type texts are in play: `key.type` describes the array as a whole, while the loop passes
    // the element's own `Table` type, so a wrong element is reported as the table it should have
    // been.
    const toml::array& array = read_config_array(node, path, key.type);
    FieldOf<member> tables;
    tables.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        // A fresh element on each turn, so that a key left out of one table cannot take its value
        // from the table before it.
        Element element{};
        read_config_table(*array.get(i), config_element_path(path, i), key.children,
                          Table<Element>::type, &element);
        tables.push_back(std::move(element));
    }
    // Replaces the field as a whole once every element has been read, in the document's order. An
    // empty array leaves an empty field.
    static_cast<RecordOf<member>*>(record)->*member = std::move(tables);
}

// Reads back what a reader stored, as text; an absent optional gives "none". `value_field` uses it
// for value keys alone, since `Value` has no specialisation for tables.
template <auto member>
std::string field_text(const void* record) {
    return Value<FieldOf<member>>::text(static_cast<const RecordOf<member>*>(record)->*member);
}

// Both pointers must be to records of the type that `member` belongs to. For a table this copies
// everything below it, and an absent optional table makes the target's absent too.
template <auto member>
void copy_field(const void* from, void* to) {
    static_cast<RecordOf<member>*>(to)->*member =
        static_cast<const RecordOf<member>*>(from)->*member;
}

// The four overloads let a table that must be there and an optional one be used alike: the first
// is always found, the second gives null when absent. For an optional field the overloads taking
// `std::optional` win as the more specialised, so the result points to the table and not to its
// wrapper.
template <typename T>
const T* present(const T& table) {
    return &table;
}
template <typename T>
const T* present(const std::optional<T>& table) {
    return table ? &*table : nullptr;
}
template <typename T>
T* present(T& table) {
    return &table;
}
template <typename T>
T* present(std::optional<T>& table) {
    return table ? &*table : nullptr;
}

// Steps from a record to the table in one of its fields; the result is the `record` that the
// functions of that table's own keys expect. It points into the parent, so it must not be used
// after the parent is gone or the optional is emptied. Null means the table is absent.
template <auto member>
const void* table_record(const void* record) {
    return present(static_cast<const RecordOf<member>*>(record)->*member);
}

// Does not create an absent table: it returns null, and `copy_field` on the table's key is the way
// to bring one in.
template <auto member>
void* table_record_to_change(void* record) {
    return present(static_cast<RecordOf<member>*>(record)->*member);
}

// The null pointers tell the two kinds apart: a value has a text but no record to descend into, a
// table the reverse. Code that walks the keys must test them before calling.
template <auto member>
constexpr ConfigKeyField value_field() {
    return {field_text<member>, copy_field<member>, nullptr, nullptr};
}

template <auto member>
constexpr ConfigKeyField table_field() {
    return {nullptr, copy_field<member>, table_record<member>, table_record_to_change<member>};
}

// A table's column follows its keys.
constexpr KeyChange change_of_table(std::span<const ConfigKey> keys) {
    // Looking at the direct keys is enough, because a table among them already carries the result
    // for its own keys. `heartbeat_timeout` needs a restart, so `dcu` does, and through it
    // `global`. One such key marks the whole table, even when its other keys are applied by a
    // reload.
    return std::any_of(keys.begin(), keys.end(),
                       [](const ConfigKey& key) { return key.change == KeyChange::restart; })
               ? KeyChange::restart
               : KeyChange::reload;
}

// The column's two values, as the rows below mark each value key.
constexpr KeyChange reloads = KeyChange::reload;
constexpr KeyChange needs_restart = KeyChange::restart;

// `default_value` is text for people. No code here sets a field from it, so when a default
// changes, the text and the record's initialiser must change together.
struct Presence {
    bool required;
    std::string_view default_value;
};

constexpr Presence required{true, {}};

// Optional; `text` says what an absent key means.
constexpr Presence defaults_to(std::string_view text) {
    // Only the view is kept, so `text` must be a literal or a constant that lasts for the whole
    // run.
    return {false, text};
}

// The entry makers take the field the key fills; its type picks the reader, the type text and,
// for a table, its keys, so an entry cannot describe one type and fill another.
template <auto member>
constexpr ConfigKey value_key(std::string_view name, Presence presence, KeyChange change,
                              std::string_view meaning) {
    // Filled by position, in the order of `ConfigKey`'s members. The empty braces are the keys
    // below, of which a value has none.
    return {name,
            KeyKind::value,
            Value<FieldOf<member>>::type,
            presence.required,
            presence.default_value,
            meaning,
            change,
            {},
            read_value<member>,
            value_field<member>()};
}

template <auto member, std::uint64_t low, std::uint64_t high>
constexpr ConfigKey value_key_in_range(std::string_view name, Presence presence, KeyChange change,
                                       std::string_view meaning) {
    // Text and reader are instantiated from the same two bounds, so the documented range is the
    // one enforced.
    return {name,
            KeyKind::value,
            range_type<low, high>,
            presence.required,
            presence.default_value,
            meaning,
            change,
            {},
            read_in_range<member, low, high>,
            value_field<member>()};
}

template <auto member>
constexpr ConfigKey table_key(std::string_view name, Presence presence, std::string_view meaning) {
    using Record = typename Unwrapped<FieldOf<member>>::type;
    // The change column is derived rather than passed in, so an entry cannot contradict its keys.
    // `Table<Record>` must already be specialised at this point, which is why inner tables come
    // first below.
    return {name,
            KeyKind::table,
            Table<Record>::type,
            presence.required,
            presence.default_value,
            meaning,
            change_of_table(Table<Record>::keys),
            Table<Record>::keys,
            read_table<member>,
            table_field<member>()};
}

// The elements' keys are applied by a reload, each element as a whole: a walk that compares two
// configurations key by key does not pair up the elements of two arrays.
template <auto member>
constexpr ConfigKey array_of_tables_key(std::string_view name, std::string_view type,
                                        Presence presence, std::string_view meaning) {
    using Record = typename FieldOf<member>::value_type;
    // The column below is fixed to reload, so a key marked for a restart inside an element would
    // be hidden by it; the build stops instead.
    static_assert(change_of_table(Table<Record>::keys) == KeyChange::reload,
                  "a key under an array of tables cannot need a restart");
    // The type text is a parameter because `Table` describes a single element only. Of the field
    // functions just the copy is set: there is no single record to descend into, so the array is
    // carried over whole.
    return {name,
            KeyKind::array_of_tables,
            type,
            presence.required,
            presence.default_value,
            meaning,
            KeyChange::reload,
            Table<Record>::keys,
            read_array_of_tables<member>,
            {nullptr, copy_field<member>, nullptr, nullptr}};
}

// `ip`, `port` and `reload_on_sighup` mark the whole `server` table as needing a restart, although
// `log_level` and `log_refused_handshakes` are applied by a reload.
template <>
struct Table<ServerConfig> {
    static constexpr std::string_view type = "table ServerConfig";
    static constexpr ConfigKey keys[] = {
        // Bound at start.
        value_key<&ServerConfig::ip>(
            "ip", required, needs_restart,
            "the IPv4 address to listen on, dotted decimal (0.0.0.0 for every interface)"),
        value_key<&ServerConfig::port>("port", required, needs_restart,
                                       "the TCP port to listen on"),
        value_key<&ServerConfig::log_level>(
            "log_level", required, reloads,
            "validated, but it has no effect: log.level sets the threshold"),
        value_key<&ServerConfig::reload_on_sighup>(
            // The SIGHUP handler is set up at start, or not at all.
            "reload_on_sighup", defaults_to("false: SIGHUP is ignored"), needs_restart,
            "SIGHUP reloads this file and the TLS files without dropping a connection"),
        value_key<&ServerConfig::log_refused_handshakes>(
            "log_refused_handshakes", defaults_to("false: a refused handshake is only counted"),
            reloads, "a warning line per refused TLS client, at most one a minute per address"),
    };
};

template <>
struct Table<SmtpConfig> {
    static constexpr std::string_view type = "table SmtpConfig";
    static constexpr ConfigKey keys[] = {
        value_key<&SmtpConfig::fqdn>("fqdn", required, reloads,
                                     "the relay's host name; validated only"),
        value_key<&SmtpConfig::port>("port", required, reloads, "the relay's port; validated only"),
        value_key<&SmtpConfig::auth_type>("auth_type", required, reloads,
                                          "the relay's authentication; validated only"),
        value_key<&SmtpConfig::username>("username", required, reloads,
                                         "the relay's user name; validated only"),
        value_key<&SmtpConfig::password>("password", required, reloads,
                                         "the relay's password; validated only, never shown"),
    };
};

// Where 0 switches a feature off, the range starts at 0; `retry_seconds` has no such meaning and
// starts at 1. The upper bounds are an hour for the seconds, a day for `flap_minutes` and 30 days
// for `remind_hours`.
template <>
struct Table<GlobalNotificationConfig> {
    static constexpr std::string_view type = "table GlobalNotificationConfig";
    static constexpr ConfigKey keys[] = {
        value_key<&GlobalNotificationConfig::email>(
            "email", required, reloads, "the recipients of every notification mail, in this order"),
        value_key<&GlobalNotificationConfig::sender>("sender", defaults_to(default_mail_sender),
                                                     reloads,
                                                     "the address in the mails' From: header"),
        value_key_in_range<&GlobalNotificationConfig::group_seconds, 0, 3600>(
            "group_seconds", defaults_to("0: one mail per change, at once"), reloads,
            "changes within this many seconds of the first go out as one mail"),
        value_key_in_range<&GlobalNotificationConfig::flap_changes, 0, 1000>(
            "flap_changes", defaults_to("0: no DCU is ever taken as flapping"), reloads,
            "this many changes of one DCU within flap_minutes make it flapping (with "
            "flap_minutes)"),
        value_key_in_range<&GlobalNotificationConfig::flap_minutes, 0, 1440>(
            "flap_minutes", defaults_to("0: no DCU is ever taken as flapping"), reloads,
            "the flapping window, and how long a flapping DCU must keep one state to stop"),
        value_key_in_range<&GlobalNotificationConfig::startup_seconds, 0, 3600>(
            "startup_seconds", defaults_to("0: each DCU coming up after a start is mailed"),
            reloads,
            "DCUs coming up within this many seconds of the start are told by one summary"),
        value_key_in_range<&GlobalNotificationConfig::retry_seconds, 1, 3600>(
            "retry_seconds", defaults_to("60"), reloads,
            "the first retry of a mail `mail` refused; later ones wait 2 and 5 times it, at "
            "most 5 minutes"),
        value_key_in_range<&GlobalNotificationConfig::remind_hours, 0, 720>(
            "remind_hours", defaults_to("0: a DCU that stays down is mailed once"), reloads,
            "a DCU still down is mailed again every this many hours, with other reminders"),
        value_key<&GlobalNotificationConfig::summary_at>(
            "summary_at", defaults_to("no daily summary"), reloads,
            "one mail a day at this local time: DCUs down, flapping, never seen, mails lost"),
        value_key<&GlobalNotificationConfig::webhook_command>(
            "webhook_command", defaults_to("no webhook"), needs_restart,
            "a program and its arguments that get each notification as JSON on standard input"),
    };
};

template <>
struct Table<GlobalDcuConfig> {
    static constexpr std::string_view type = "table GlobalDcuConfig";
    static constexpr ConfigKey keys[] = {
        value_key<&GlobalDcuConfig::door_timeout>(
            "door_timeout", required, reloads,
            "seconds a door stays open after a granted card, for DCUs without their own"),
        value_key<&GlobalDcuConfig::heartbeat_timeout>(
            // The watchdog took its copy at start.
            "heartbeat_timeout", required, needs_restart,
            "seconds without a heartbeat after which the next scan reports a DCU down"),
    };
};

template <>
struct Table<GlobalCardsConfig> {
    static constexpr std::string_view type = "table GlobalCardsConfig";
    static constexpr ConfigKey keys[] = {
        value_key<&GlobalCardsConfig::granted>("granted", defaults_to("no card is granted"),
                                               reloads, "the card numbers that open every door"),
    };
};

// `notification` and `dcu` each hold a key that needs a restart, so this table is marked so as
// well; `cards` keeps reload.
template <>
struct Table<GlobalConfig> {
    static constexpr std::string_view type = "table GlobalConfig";
    static constexpr ConfigKey keys[] = {
        table_key<&GlobalConfig::notification>("notification", required,
                                               "who is told when a DCU goes down or comes up"),
        table_key<&GlobalConfig::dcu>("dcu", required, "the timeouts of every DCU"),
        table_key<&GlobalConfig::cards>("cards", defaults_to("no card is granted"),
                                        "the cards that are granted"),
    };
};

// These are the keys of the `dcu_list` elements, so all of them must stay `reloads`: a
// `needs_restart` here fails the assertion in `array_of_tables_key`.
template <>
struct Table<DcuConfig> {
    static constexpr std::string_view type = "table DcuConfig";
    static constexpr ConfigKey keys[] = {
        value_key<&DcuConfig::id_string>("id_string", required, reloads,
                                         "the DCU's id, as in its certificate's common name"),
        value_key<&DcuConfig::door_timeout>("door_timeout", defaults_to("global.dcu.door_timeout"),
                                            reloads, "this DCU's own door timeout in seconds"),
        value_key<&DcuConfig::notify>("notify", defaults_to("true"), reloads,
                                      "false: the DCU is served and logged, but never mailed"),
    };
};

// `socket` is required within a table that is itself optional: leaving out `status` altogether is
// fine, but a `status` table has to name its socket. `console` and `state` follow the same
// pattern.
template <>
struct Table<StatusConfig> {
    static constexpr std::string_view type = "table StatusConfig";
    static constexpr ConfigKey keys[] = {
        // Both listeners are bound at start.
        value_key<&StatusConfig::socket>(
            "socket", required, needs_restart,
            "the path of the Unix socket that answers status requests"),
        value_key<&StatusConfig::metrics_listen>(
            "metrics_listen", defaults_to("no TCP listener"), needs_restart,
            "an address such as 127.0.0.1:9464 that answers GET /metrics alone, plain HTTP"),
    };
};

template <>
struct Table<LogConfig> {
    static constexpr std::string_view type = "table LogConfig";
    static constexpr ConfigKey keys[] = {
        // The logger took its threshold at start.
        value_key<&LogConfig::level>("level", defaults_to("debug: every line is written"),
                                     needs_restart,
                                     "the log threshold: error, warning, info or debug"),
        value_key<&LogConfig::decisions>(
            "decisions", defaults_to("false: no line of its own per card decision"), reloads,
            "one info line per card decision: card dcu=... uid=... result=... reason=... "
            "from=..."),
    };
};

// The retention starts at 1, so 0 is refused rather than taken as "keep nothing" or "keep
// forever".
template <>
struct Table<AuditConfig> {
    static constexpr std::string_view type = "table AuditConfig";
    static constexpr ConfigKey keys[] = {
        // The writer opened it at start.
        value_key<&AuditConfig::database>(
            "database", defaults_to(default_audit_database), needs_restart,
            "the SQLite file of the audit trail (relative to the working directory), or the "
            "postgresql:// URL of a server that keeps it"),
        value_key_in_range<&AuditConfig::retention_days, 1, 36500>(
            "retention_days", defaults_to("400"), reloads,
            "rows older than this many days are removed, the chain kept verifiable"),
    };
};

template <>
struct Table<TlsConfig> {
    static constexpr std::string_view type = "table TlsConfig";
    static constexpr ConfigKey keys[] = {
        // Both are built into the TLS context at start; a reload builds its new one alike.
        value_key<&TlsConfig::resume_sessions>(
            "resume_sessions", defaults_to("false: every connection makes a full handshake"),
            needs_restart,
            "a DCU that reconnects resumes its TLS 1.2 session by ticket; its certificate is "
            "checked against the CA and revocation lists in force at each resumption"),
        value_key<&TlsConfig::groups>(
            "groups", defaults_to("the OpenSSL library's default groups"), needs_restart,
            "the key-exchange groups in order of preference, as OpenSSL names them, such as "
            "\"X25519:P-256\""),
    };
};

template <>
struct Table<ConsoleConfig> {
    static constexpr std::string_view type = "table ConsoleConfig";
    static constexpr ConfigKey keys[] = {
        // Bound at start.
        value_key<&ConsoleConfig::listen>("listen", required, needs_restart,
                                          "the console's HTTPS address, such as 127.0.0.1:8444; it "
                                          "asks for a client certificate"),
        value_key<&ConsoleConfig::operators>(
            "operators", defaults_to("no one is let in"), reloads,
            "the common names of the operator certificates the console lets in"),
    };
};

template <>
struct Table<StateConfig> {
    static constexpr std::string_view type = "table StateConfig";
    static constexpr ConfigKey keys[] = {
        // Read at start, and written by the thread started with it.
        value_key<&StateConfig::file>(
            "file", required, needs_restart,
            "the file that keeps each DCU's state, flapping and mails across restarts, such as "
            "/var/lib/ostiar/state"),
    };
};

// The document's own table, placed last because its entries need every table above to be complete.
// It has no entry of its own, so its type text is handed over in `read_config_document`.
template <>
struct Table<SystemConfig> {
    static constexpr std::string_view type = "table SystemConfig";
    static constexpr ConfigKey keys[] = {
        table_key<&SystemConfig::server>("server", required, "where the service listens"),
        table_key<&SystemConfig::smtp>("smtp", required,
                                       "an SMTP relay, validated but unused: mail goes "
                                       "through the host's `mail` command"),
        table_key<&SystemConfig::global>("global", required, "settings for every DCU"),
        array_of_tables_key<&SystemConfig::dcu_list>(
            "dcu_list", "an array of DCU tables", required,
            "the DCUs that may use the service; may be empty (dcu_list = [])"),
        table_key<&SystemConfig::status>("status", defaults_to("no status socket"),
                                         "the read-only status socket"),
        table_key<&SystemConfig::log>("log", defaults_to("every line is written (debug)"),
                                      "the service's log"),
        table_key<&SystemConfig::tls>(
            "tls", defaults_to("no session resumption; the library's key-exchange groups"),
            "the TLS handshake's options"),
        table_key<&SystemConfig::audit>("audit", defaults_to("no audit trail"),
                                        "the audit trail of decisions, events and DCU changes"),
        table_key<&SystemConfig::state>(
            "state", defaults_to("no state file: a start knows nothing of the last run"),
            "what the service knew of each DCU, kept across restarts"),
        table_key<&SystemConfig::console>("console", defaults_to("no console"),
                                          "the security desk's read-only console in a browser"),
    };
};

// What every consumer of the table relies on, checked for the document's table and every table
// below it.
template <typename Rule>
constexpr bool every_table(std::span<const ConfigKey> keys, Rule rule) {
    // The rule sees a table's keys before the tables below it. Values have no children, which ends
    // the recursion, but the rule is still called with their empty span and must accept it.
    return rule(keys) && std::all_of(keys.begin(), keys.end(), [&](const ConfigKey& key) {
               return every_table(key.children, rule);
           });
}

template <typename Rule>
constexpr bool every_key(Rule rule) {
    return every_table(Table<SystemConfig>::keys, [&](std::span<const ConfigKey> keys) {
        return std::all_of(keys.begin(), keys.end(), rule);
    });
}

static_assert(every_key([](const ConfigKey& key) { return !key.meaning.empty(); }),
              "every key has a meaning");
// The equality works both ways: it refuses an optional key without a default text and a required
// key that has one.
static_assert(every_key([](const ConfigKey& key) {
                  return key.required == key.default_value.empty();
              }),
              "an optional key says what its absence means, a required key has no default");
// This also rejects a table whose key list is empty, which a walk could not tell from a value by
// its children.
static_assert(every_key([](const ConfigKey& key) {
                  return (key.kind == KeyKind::value) == key.children.empty();
              }),
              "a table (or array of tables) has keys, a value has none");
static_assert(every_table(Table<SystemConfig>::keys,
                          [](std::span<const ConfigKey> keys) {
                              // Compares each key with those before it, so each pair is met once.
                              // Names need to differ within one table only: `door_timeout` stands
                              // in both `GlobalDcuConfig` and `DcuConfig`.
                              for (std::size_t i = 0; i < keys.size(); ++i) {
                                  for (std::size_t j = 0; j < i; ++j) {
                                      if (keys[i].name == keys[j].name) {
                                          return false;
                                      }
                                  }
                              }
                              return true;
                          }),
              "a key's name is unique in its table");

}  // namespace

// The span covers a constant array, so callers may keep it for the whole run. The keys come in the
// order in which they are written above.
std::span<const ConfigKey> config_keys() {
    return Table<SystemConfig>::keys;
}

// The empty path marks the top of the document. Unlike `read_table`, this passes on the caller's
// own record instead of a local one, so after an exception `config` may hold some of the keys and
// should not be used.
void read_config_document(const toml::table& document, SystemConfig& config) {
    read_config_table(document, "", Table<SystemConfig>::keys, Table<SystemConfig>::type, &config);
}

}  // namespace ostiar::core
