/*
 * Checks reading a date and time from the start of a text, and turning such fields into seconds
 * since the epoch. A table of cases feeds one parameterized test, which compares refusal, fields
 * and length read. The separate seconds test switches the process-wide time zone to UTC, so it
 * must put the old zone back before it ends.
 */
#include "core/date_time_text.hpp"

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

namespace ostiar {
namespace {

struct DateTimeTextCase {
    const char* text;
    // Each character is an accepted choice between date and time: " T" takes either a space or a
    // 'T', while "T" refuses "2027-01-05 08:30".
    const char* separators;
    // When optional, absent seconds read as 0, but a half-written ":1" is still refused.
    core::SecondsField seconds;
    std::optional<core::DateTimeFields> fields;  // none: refused
    // Characters read, not the size of the text: 19 of the 24 in "2027-01-05T08:30:15.120Z".
    // Unused when refused.
    std::size_t length = 0;
};

void PrintTo(const DateTimeTextCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

class DateTimeTextCases : public ::testing::TestWithParam<DateTimeTextCase> {};

TEST_P(DateTimeTextCases, ReadsTheFieldsOrRefuses) {
    const DateTimeTextCase& c = GetParam();
    const auto read = core::read_date_time(c.text, c.separators, c.seconds);
    // Stops on a mismatch, so past the return below both optionals hold a value and can be
    // dereferenced.
    ASSERT_EQ(read.has_value(), c.fields.has_value());
    if (!read) {
        return;
    }
    const core::DateTimeFields& got = read->fields;
    const core::DateTimeFields& want = *c.fields;
    EXPECT_EQ(std::tie(got.year, got.month, got.day, got.hour, got.minute, got.second),
              std::tie(want.year, want.month, want.day, want.hour, want.minute, want.second));
    EXPECT_EQ(read->length, c.length);
}

using core::SecondsField;
constexpr auto dt_optional = SecondsField::optional;
constexpr auto dt_required = SecondsField::required;

INSTANTIATE_TEST_SUITE_P(
    Texts, DateTimeTextCases,
    ::testing::Values(
        DateTimeTextCase{"2027-01-05 08:30", " T", dt_optional, {{2027, 1, 5, 8, 30, 0}}, 16},
        DateTimeTextCase{"2027-01-05T08:30:15", " T", dt_optional, {{2027, 1, 5, 8, 30, 15}}, 19},
        // What follows is the caller's: a fraction, a 'Z'.
        DateTimeTextCase{
            "2027-01-05T08:30:15.120Z", "T", dt_required, {{2027, 1, 5, 8, 30, 15}}, 19},
        DateTimeTextCase{"2027-01-05 08:30", "T", dt_optional, std::nullopt},
        DateTimeTextCase{"2027-01-05T08:30", "T", dt_required, std::nullopt},
        DateTimeTextCase{"2027-01-05T08:30:1", "T", dt_optional, std::nullopt},
        DateTimeTextCase{"2027-02-29T08:30", "T", dt_optional, std::nullopt},
        DateTimeTextCase{"2028-02-29T23:59:59", "T", dt_optional, {{2028, 2, 29, 23, 59, 59}}, 19},
        DateTimeTextCase{"2027-01-05T24:00", "T", dt_optional, std::nullopt},
        DateTimeTextCase{"2027-01-05T08:60", "T", dt_optional, std::nullopt},
        DateTimeTextCase{"2027-01-05T08:30:60", "T", dt_optional, std::nullopt},
        DateTimeTextCase{"2027-13-05T08:30", "T", dt_optional, std::nullopt},
        DateTimeTextCase{"2027-1-05T08:30:00", "T", dt_optional, std::nullopt},
        DateTimeTextCase{"2027-01-05T08:3x", "T", dt_optional, std::nullopt},
        DateTimeTextCase{"2027-01-05", " T", dt_optional, std::nullopt}));

// mktime's carrying over is what lets a caller name "the day after" as day + 1.
TEST(LocalSeconds, CarriesFieldsPastTheirRange) {
    const char* saved = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer getenv returned.
    const std::optional<std::string> old_zone =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // EXPECT, not ASSERT: a failure must still reach the restoring of TZ below.
    EXPECT_EQ(core::local_seconds({2027, 1, 32, 0, 0, 0}),
              core::local_seconds({2027, 2, 1, 0, 0, 0}));
    EXPECT_EQ(core::local_seconds({2027, 13, 1, 0, 0, 0}),
              core::local_seconds({2028, 1, 1, 0, 0, 0}));
    // 20823 days * 86400 + 36153 seconds (10:02:33) = 1799143353, which holds only in UTC.
    EXPECT_EQ(core::local_seconds({2027, 1, 5, 10, 2, 33}), 1799143353);
    if (old_zone) {
        ::setenv("TZ", old_zone->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

}  // namespace
}  // namespace ostiar
