/*
 * Turns a SavedState into JSON text and back. On the way in, decode_state checks format, version
 * and host before it looks at the list, then hands each entry to decode_dcu. The field helpers
 * throw Malformed with the path of the bad field, and decode_state turns that into a StateProblem,
 * so a half-read state does not get out. The key names and state names are spelled out on both
 * sides and must change together, with state_version in mind.
 */
#include "supervision/saved_state.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "core/date_time_text.hpp"

namespace ostiar::supervision {

namespace {

namespace json = boost::json;

// Indexed by the enum's value when writing, and the index found is cast back when reading, so the
// order here must be that of dcu::OnlineStatus.
constexpr std::array<std::string_view, 3> state_names{"Up", "Down", "NotSeen"};
// Ties the length to NotSeen being the last enumerator. It checks the count, not the order of the
// names.
static_assert(state_names.size() == static_cast<std::size_t>(dcu::OnlineStatus::NotSeen) + 1);

// Thrown inside decode_state only, with the path of the field at fault.
struct Malformed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

json::value time_value(core::UtcTime time) {
    return json::value(dcu::render_utc(time));
}

json::value optional_time(const std::optional<core::UtcTime>& time) {
    return time ? time_value(*time) : json::value(nullptr);
}

// The inverse of dcu::render_utc: "2027-01-05T10:02:33Z", with a fraction of 3, 6 or 9 digits.
std::optional<core::UtcTime> parse_utc(std::string_view text) {
    using namespace std::chrono;
    // The shortest form, without a fraction, has 20 characters. The check also keeps `text.size()
    // - 20` below from wrapping round.
    if (text.size() < 20 || text.back() != 'Z') {
        return std::nullopt;
    }
    const auto moment = core::read_date_time(text, "T", core::SecondsField::required);
    if (!moment) {
        return std::nullopt;
    }
    const core::DateTimeFields& at = moment->fields;
    const year_month_day date{year{at.year}, month{static_cast<unsigned>(at.month)},
                              day{static_cast<unsigned>(at.day)}};
    nanoseconds fraction{0};
    // What stands between the seconds and the Z: the date and time take the first 19 characters.
    // "2027-01-05T10:02:33.250Z" has 24, which leaves the four of ".250".
    const std::string_view rest = text.substr(19, text.size() - 20);
    if (!rest.empty()) {
        // Digits without the dot; a lone "." gives 0 and is refused.
        const std::size_t count = rest.size() - 1;
        if (rest[0] != '.' || (count != 3 && count != 6 && count != 9)) {
            return std::nullopt;
        }
        std::int64_t value = 0;
        for (const char c : rest.substr(1)) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        // Scales the digits up to nanoseconds: ".250" reads as 250 and is multiplied by ten six
        // times, giving 250000000. Nine digits at most, so the value cannot overflow.
        for (std::size_t i = count; i < 9; ++i) {
            value *= 10;
        }
        fraction = nanoseconds(value);
    }
    return core::UtcTime(sys_days(date)) + hours(at.hour) + minutes(at.minute) +
           seconds(at.second) + fraction;
}

const json::value& field(const json::object& object, std::string_view name,
                         const std::string& path) {
    // A key that is there with the value null is found and returned; an absent key is an error.
    // That is why encode_state writes null for a time that is not set instead of leaving the key
    // out.
    const json::value* value = object.if_contains(name);
    if (value == nullptr) {
        throw Malformed(fmt::format("{}{} is missing", path, name));
    }
    return *value;
}

std::string_view string_field(const json::object& object, std::string_view name,
                              const std::string& path) {
    const json::value& value = field(object, name, path);
    if (!value.is_string()) {
        throw Malformed(fmt::format("{}{} is not a string", path, name));
    }
    // A view into the parsed document, not a copy: whoever keeps the text must copy it before the
    // document goes, as decode_dcu does for the id.
    return value.get_string();
}

bool bool_field(const json::object& object, std::string_view name, const std::string& path) {
    const json::value& value = field(object, name, path);
    if (!value.is_bool()) {
        throw Malformed(fmt::format("{}{} is not true or false", path, name));
    }
    return value.get_bool();
}

core::UtcTime time_of(const json::value& value, const std::string& where) {
    // A value of another type and a string that does not parse both fall through to the same
    // throw.
    if (value.is_string()) {
        if (const auto time = parse_utc(value.get_string())) {
            return *time;
        }
    }
    throw Malformed(fmt::format("{} is not a UTC time", where));
}

std::optional<core::UtcTime> optional_time_field(const json::object& object, std::string_view name,
                                                 const std::string& path) {
    const json::value& value = field(object, name, path);
    if (value.is_null()) {
        return std::nullopt;
    }
    return time_of(value, fmt::format("{}{}", path, name));
}

SavedDcu decode_dcu(const json::value& value, const std::string& path) {
    if (!value.is_object()) {
        throw Malformed(fmt::format("{} is not an object", path));
    }
    const json::object& object = value.get_object();
    const std::string prefix = path + ".";
    SavedDcu dcu;
    // Copied, because the SavedDcu outlives the JSON document.
    dcu.id = std::string(string_field(object, "id", prefix));
    const std::string_view state = string_field(object, "state", prefix);
    bool known = false;
    for (std::size_t i = 0; i < state_names.size(); ++i) {
        if (state == state_names[i]) {
            dcu.state = static_cast<dcu::OnlineStatus>(i);
            known = true;
        }
    }
    if (!known) {
        throw Malformed(fmt::format("{}state is not Up, Down or NotSeen", prefix));
    }
    dcu.last_heartbeat = optional_time_field(object, "last_heartbeat", prefix);
    dcu.told = bool_field(object, "told", prefix);
    dcu.maintenance_until = optional_time_field(object, "maintenance_until", prefix);
    const json::value& last = field(object, "last_change", prefix);
    // Null means that no change is remembered, and last_change_at then keeps its default.
    // Otherwise kind and at are both required, so a change is not read back without its time.
    if (!last.is_null()) {
        if (!last.is_object()) {
            throw Malformed(fmt::format("{}last_change is not an object", prefix));
        }
        const std::string last_prefix = prefix + "last_change.";
        const std::string_view kind = string_field(last.get_object(), "kind", last_prefix);
        if (kind != "UP" && kind != "DOWN") {
            throw Malformed(fmt::format("{}kind is not UP or DOWN", last_prefix));
        }
        dcu.last_change = kind == "UP" ? dcu::ChangeKind::Up : dcu::ChangeKind::Down;
        dcu.last_change_at =
            time_of(field(last.get_object(), "at", last_prefix), last_prefix + "at");
    }
    dcu.flapping = bool_field(object, "flapping", prefix);
    const json::value& recent = field(object, "recent_changes", prefix);
    if (!recent.is_array()) {
        throw Malformed(fmt::format("{}recent_changes is not a list", prefix));
    }
    // The order of the list is kept, and one bad time refuses the whole file. The index goes into
    // the message, as in "dcus[3].recent_changes[0] is not a UTC time".
    for (std::size_t i = 0; i < recent.get_array().size(); ++i) {
        dcu.recent_changes.push_back(
            time_of(recent.get_array()[i], fmt::format("{}recent_changes[{}]", prefix, i)));
    }
    return dcu;
}

}  // namespace

std::string encode_state(const SavedState& state) {
    // The head is serialized on its own and then reopened, since json::serialize puts a whole
    // document on one line. The text therefore goes on from {"format":...,"version":1,"host":...
    // with the list, and the last two brackets are added by hand at the end.
    json::object head;
    head["format"] = state_format;
    head["version"] = state_version;
    head["host"] = state.host;
    std::string text = json::serialize(head);
    text.pop_back();  // the closing brace: the list follows
    text += R"(,"dcus":[)";
    for (std::size_t i = 0; i < state.dcus.size(); ++i) {
        const SavedDcu& dcu = state.dcus[i];
        json::object object;
        object["id"] = dcu.id;
        // The cast is not range-checked, so the status must be one of the three named.
        object["state"] = state_names[static_cast<std::size_t>(dcu.state)];
        object["last_heartbeat"] = optional_time(dcu.last_heartbeat);
        object["told"] = dcu.told;
        object["maintenance_until"] = optional_time(dcu.maintenance_until);
        if (dcu.last_change) {
            object["last_change"] =
                json::object{{"kind", *dcu.last_change == dcu::ChangeKind::Up ? "UP" : "DOWN"},
                             {"at", time_value(dcu.last_change_at)}};
        } else {
            object["last_change"] = nullptr;
        }
        object["flapping"] = dcu.flapping;
        json::array recent;
        for (const core::UtcTime change : dcu.recent_changes) {
            recent.push_back(time_value(change));
        }
        object["recent_changes"] = std::move(recent);
        // One DCU a line: the file reads and compares by line.
        text += i == 0 ? "\n" : ",\n";
        text += json::serialize(object);
    }
    // With no DCUs the list is just a line break between the brackets, which is still valid JSON.
    text += "\n]}\n";
    return text;
}

std::variant<SavedState, StateProblem> decode_state(std::string_view text, std::string_view host) {
    boost::system::error_code error;
    // With an error code given, a syntax error is reported through it and not thrown. The parser
    // wants one complete document, so a file cut short or with text after its end stops here.
    const json::value document = json::parse(text, error);
    if (error) {
        return StateProblem{fmt::format("not a whole JSON document ({})", error.message())};
    }
    try {
        if (!document.is_object()) {
            throw Malformed("not a JSON object");
        }
        const json::object& object = document.get_object();
        // Looked up directly and not through string_field, so that some other JSON file is
        // reported as not being a state file, not as one with a missing field.
        const json::value* format = object.if_contains("format");
        if (format == nullptr || !format->is_string() || format->get_string() != state_format) {
            return StateProblem{fmt::format("not an {} file", state_format)};
        }
        const json::value* version = object.if_contains("version");
        // A number written as 1.0 parses as a double and is refused too. This comes before the
        // other fields are read, since another version may lay them out differently.
        if (version == nullptr || !version->is_int64() || version->get_int64() != state_version) {
            return StateProblem{
                fmt::format("a format version other than {}, the one read here", state_version)};
        }
        SavedState state;
        state.host = std::string(string_field(object, "host", ""));
        if (state.host != host) {
            // A copy from another host (a restored backup, the other host of a pair): its doors'
            // states are what that host saw.
            return StateProblem{
                fmt::format("written on host {}, not on this one ({})", state.host, host)};
        }
        const json::value& dcus = field(object, "dcus", "");
        if (!dcus.is_array()) {
            throw Malformed("dcus is not a list");
        }
        for (std::size_t i = 0; i < dcus.get_array().size(); ++i) {
            state.dcus.push_back(decode_dcu(dcus.get_array()[i], fmt::format("dcus[{}]", i)));
        }
        return state;
    } catch (const Malformed& malformed) {
        return StateProblem{malformed.what()};
    }
}

}  // namespace ostiar::supervision
