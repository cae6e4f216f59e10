/*
 * Turns a raw query string into typed records. The query is cut into raw pairs first and each name
 * and value is unescaped afterwards, so an escaped '&' or '=' stays part of its text. The record
 * decoders pick out the names they know, ignore others and stop at the first duplicate or bad
 * number. Missing fields are looked for only once the whole query has been walked.
 */
#include "dcu/query.hpp"

#include <limits>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/debug_text.hpp"
#include "core/utf8.hpp"

namespace ostiar::dcu {

namespace {

// Returns -1 for anything but a hex digit, so a result must be tested before it is used in
// arithmetic.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// WHATWG "UTF-8 decode": valid sequences are copied, and each maximal prefix of a sequence that
// cannot be completed becomes one U+FFFD.
void append_utf8_lossy(std::string_view bytes, std::string& out) {
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::size_t needed = 0;
    std::size_t seen = 0;
    std::size_t start = 0;
    // Range the next continuation byte must fall in. Some lead bytes narrow it for the byte right
    // after them; it then returns to 80..BF.
    unsigned lower = 0x80;
    unsigned upper = 0xBF;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (needed == 0) {
            start = i++;
            if (byte <= 0x7F) {
                out.push_back(static_cast<char>(byte));
            } else if (byte >= 0xC2 && byte <= 0xDF) {
                needed = 1;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                lower = byte == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
                upper = byte == 0xED ? 0x9F : 0xBF;  // no surrogates
                needed = 2;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                lower = byte == 0xF0 ? 0x90 : 0x80;
                upper = byte == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
                needed = 3;
            } else {
                // 80..C1 and F5..FF cannot start a sequence, so each such byte gets its own
                // replacement.
                out += replacement;
            }
            continue;
        }
        // Leaves i where it is; with needed back at 0 the next round is sure to consume the byte.
        // E2 82 41 gives one U+FFFD for the first two bytes, then 'A'.
        if (byte < lower || byte > upper) {
            // The sequence breaks off here; this byte is read again as a fresh start.
            out += replacement;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            continue;
        }
        lower = 0x80;
        upper = 0xBF;
        ++i;
        if (++seen == needed) {
            out.append(bytes.substr(start, i - start));
            needed = seen = 0;
        }
    }
    // The text ended inside a sequence: its bytes together become one replacement.
    if (needed != 0) {
        out += replacement;
    }
}

// Calls visit(raw name, raw value) for each non-empty '&'-separated piece until it returns false.
template <typename Visit>
void for_each_raw_pair(std::string_view query, Visit&& visit) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        // The test for npos is needed: npos + 1 wraps to 0, which would keep the whole query and
        // loop forever.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) {
            continue;
        }
        // Only the first '=' separates: "a=b=c" gives "a" and "b=c". Without one the whole piece
        // is the name and the value is empty.
        const auto eq = piece.find('=');
        const std::string_view name = piece.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        if (!visit(name, value)) {
            return;
        }
    }
}

// Decimal digits with at most one leading '+', no more than `max`. The message goes back to the
// DCU in the 400 answer.
const char* parse_unsigned(std::string_view text, std::uint64_t max, std::uint64_t& value) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return "cannot parse integer from empty string";
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return "invalid digit found in string";
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value never overflows. With max 255 and value 25, digit 5
        // gives (255 - 5) / 10 = 25 and passes, digit 6 gives 24 and is refused. The subtraction
        // needs max to be at least 9.
        if (value > (max - digit) / 10) {
            return "number too large to fit in target type";
        }
        value = value * 10 + digit;
    }
    return nullptr;
}

QueryError duplicate_field(std::string_view name) {
    return QueryError{fmt::format("duplicate field `{}`", name)};
}

QueryError missing_field(std::string_view name) {
    return QueryError{fmt::format("missing field `{}`", name)};
}

// Decodes the value of a numeric field; false (with `error` set) when it does not parse.
template <typename Number>
bool read_number(std::string_view raw, std::string& scratch, Number& field,
                 std::optional<QueryError>& error) {
    std::uint64_t value = 0;
    if (const char* message = parse_unsigned(decode_form_component(raw, scratch),
                                             std::numeric_limits<Number>::max(), value)) {
        error.emplace(QueryError{message});
        return false;
    }
    // Parsing was bounded by the field type's own maximum, so the cast loses nothing.
    field = static_cast<Number>(value);
    return true;
}

}  // namespace

// Written by hand: Boost.URL rejects invalid escapes and does not replace bad UTF-8 the WHATWG way.
std::string_view decode_form_component(std::string_view raw, std::string& scratch) {
    // Text without '+', '%' or non-ASCII bytes is returned as a view of raw itself, with no copy.
    // Otherwise the view points into scratch and holds only until scratch is next changed, so
    // callers must use or copy it before then.
    bool plain = true;
    for (char c : raw) {
        if (c == '+' || c == '%' || static_cast<unsigned char>(c) >= 0x80) {
            plain = false;
            break;
        }
    }
    if (plain) {
        return raw;
    }
    scratch.clear();
    scratch.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '+') {
            scratch.push_back(' ');
        } else if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
                   hex_value(raw[i + 2]) >= 0) {
            scratch.push_back(
                static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2])));
            i += 2;
        } else {
            scratch.push_back(c);
        }
    }
    // Checked only after unescaping, because one character may be spread over several escapes:
    // "%C3%A9" is a single code point. The repair needs a second buffer, since it reads scratch
    // while writing and a replacement takes three bytes where one may have stood.
    if (!core::is_valid_utf8(scratch)) {
        std::string repaired;
        repaired.reserve(scratch.size() + 8);
        append_utf8_lossy(scratch, repaired);
        scratch.swap(repaired);
    }
    return scratch;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    // Two buffers, because both decoded views are alive at once in the call below; sharing one
    // would let the second decode overwrite the first.
    std::string name_scratch;
    std::string value_scratch;
    for_each_raw_pair(query, [&](std::string_view name, std::string_view value) {
        pairs.emplace_back(decode_form_component(name, name_scratch),
                           decode_form_component(value, value_scratch));
        return true;
    });
    return pairs;
}

QueryResult<AuthReq> decode_auth_req(std::string_view query) {
    AuthReq record;
    // Presence is tracked apart from the value: "card_uid=" counts as given, with an empty UID.
    bool has_card_uid = false;
    std::optional<QueryError> error;
    // One buffer is enough here: the name has been compared before the value is decoded over it.
    std::string scratch;
    for_each_raw_pair(query, [&](std::string_view raw_name, std::string_view raw_value) {
        if (decode_form_component(raw_name, scratch) != "card_uid") {
            return true;
        }
        if (has_card_uid) {
            error = duplicate_field("card_uid");
            return false;
        }
        has_card_uid = true;
        record.card_uid = decode_form_component(raw_value, scratch);
        return true;
    });
    if (error) {
        return *std::move(error);
    }
    if (!has_card_uid) {
        return missing_field("card_uid");
    }
    return record;
}

QueryResult<DcuEvent> decode_dcu_event(std::string_view query) {
    DcuEvent record;
    bool has_time = false;
    bool has_event = false;
    bool has_card_uid = false;
    // Set by whichever fault comes first in the query, which also ends the walk. "time=x&time=1"
    // reports the invalid digit, not the duplicate.
    std::optional<QueryError> error;
    std::string name_scratch;
    std::string value_scratch;
    for_each_raw_pair(query, [&](std::string_view raw_name, std::string_view raw_value) {
        const std::string_view name = decode_form_component(raw_name, name_scratch);
        if (name == "time") {
            if (has_time) {
                error = duplicate_field(name);
                return false;
            }
            has_time = true;
            // A failed parse returns false, which stops the walk with error already set.
            return read_number(raw_value, value_scratch, record.time, error);
        }
        if (name == "event") {
            if (has_event) {
                error = duplicate_field(name);
                return false;
            }
            has_event = true;
            return read_number(raw_value, value_scratch, record.event, error);
        }
        if (name == "card_uid") {
            if (has_card_uid) {
                error = duplicate_field(name);
                return false;
            }
            has_card_uid = true;
            record.card_uid = decode_form_component(raw_value, value_scratch);
        }
        return true;
    });
    if (error) {
        return *std::move(error);
    }
    // Missing fields are reported one at a time in this fixed order, whatever the order in the
    // query: an empty query names "time".
    if (!has_time) {
        return missing_field("time");
    }
    if (!has_event) {
        return missing_field("event");
    }
    if (!has_card_uid) {
        return missing_field("card_uid");
    }
    return record;
}

std::string render(const DcuEvent& event) {
    return fmt::format("DcuEvent {{ time: {}, event: {}, card_uid: {} }}", event.time,
                       static_cast<unsigned>(event.event), core::debug_quoted(event.card_uid));
}

}  // namespace ostiar::dcu
