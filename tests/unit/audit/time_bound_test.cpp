/*
 * Checks how a typed time bound becomes a UTC instant, and how an instant is written back as local
 * text. Each case gives parse_time_bound a text and the side it bounds, and names the UTC instant
 * expected, or none where the text must be refused. TZ is pinned and the present moment passed in,
 * so the results depend on neither the machine's zone nor its clock.
 */
#include "audit/time_bound.hpp"

#include <string>

#include <gtest/gtest.h>

#include "audit/trail_fixture.hpp"
#include "audit/utc_text.hpp"

namespace ostiar {
namespace {

using namespace ostiar::audit;

struct BoundCase {
    std::string text;
    Bound bound;
    std::string utc;  // empty: refused
};

// GoogleTest finds this by argument-dependent lookup and shows a failing case as a command-line
// option.
void PrintTo(const BoundCase& c, std::ostream* out) {
    *out << (c.bound == Bound::since ? "--since " : "--until ") << c.text;
}

class TimeBounds : public ::testing::TestWithParam<BoundCase> {};

// In Berlin (CET, UTC+1; CEST, UTC+2 from 2027-03-28 02:00), with now at 2027-01-05T08:00Z,
// 09:00 local, a Tuesday.
TEST_P(TimeBounds, ReadLocalTimesAndSpans) {
    testing::TrailTimeZone zone("Europe/Berlin");
    const BoundCase& c = GetParam();
    const auto parsed = parse_time_bound(c.text, c.bound, testing::at());
    if (c.utc.empty()) {
        ASSERT_TRUE(std::holds_alternative<TimeBoundError>(parsed));
        EXPECT_NE(std::get<TimeBoundError>(parsed).message.find(c.text), std::string::npos);
    } else {
        // The streamed message is evaluated on failure alone. On success std::get would throw
        // here, as the variant then holds the time.
        ASSERT_TRUE(std::holds_alternative<core::UtcTime>(parsed))
            << std::get<TimeBoundError>(parsed).message;
        EXPECT_EQ(utc_text(std::get<core::UtcTime>(parsed)), c.utc);
    }
}

// A since bound is the start of the named day or month, an until bound the start of the next one:
// until 2027-01-05 is local midnight on the 6th, 23:00Z on the 5th. The offset is that of the
// result, not of now, so until 2027-03 is midnight on 1 April at UTC+2, 22:00Z. Spans count back
// from now on either side: 12h before 08:00Z is 20:00Z the day before.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeBounds,
    ::testing::Values(
        BoundCase{"2027-01-05", Bound::since, "2027-01-04T23:00:00.000Z"},
        BoundCase{"2027-01-05", Bound::until, "2027-01-05T23:00:00.000Z"},  // the whole day
        BoundCase{"2027-01-31", Bound::until, "2027-01-31T23:00:00.000Z"},
        BoundCase{"2026-12", Bound::since, "2026-11-30T23:00:00.000Z"},
        BoundCase{"2026-12", Bound::until, "2026-12-31T23:00:00.000Z"},     // across the year
        BoundCase{"2027-03", Bound::until, "2027-03-31T22:00:00.000Z"},     // summer time by then
        BoundCase{"2027-03-28", Bound::until, "2027-03-28T22:00:00.000Z"},  // a 23-hour day
        BoundCase{"2027-01-05 08:30", Bound::since, "2027-01-05T07:30:00.000Z"},
        BoundCase{"2027-01-05T08:30:15", Bound::until, "2027-01-05T07:30:15.000Z"},
        BoundCase{"7d", Bound::since, "2026-12-29T08:00:00.000Z"},
        BoundCase{"2w", Bound::since, "2026-12-22T08:00:00.000Z"},
        BoundCase{"12h", Bound::until, "2027-01-04T20:00:00.000Z"},
        BoundCase{"30m", Bound::since, "2027-01-05T07:30:00.000Z"},
        BoundCase{"today", Bound::since, "2027-01-04T23:00:00.000Z"},
        BoundCase{"today", Bound::until, "2027-01-05T23:00:00.000Z"},
        BoundCase{"yesterday", Bound::since, "2027-01-03T23:00:00.000Z"},
        BoundCase{"yesterday", Bound::until, "2027-01-04T23:00:00.000Z"},
        BoundCase{"2027-02-29", Bound::since, ""}, BoundCase{"2027-13", Bound::since, ""},
        BoundCase{"2027-01-05 24:00", Bound::since, ""},
        BoundCase{"2027-01-05 8:30", Bound::since, ""}, BoundCase{"2027-1-5", Bound::since, ""},
        BoundCase{"0d", Bound::since, ""}, BoundCase{"7x", Bound::since, ""},
        BoundCase{"d", Bound::since, ""}, BoundCase{"", Bound::since, ""},
        BoundCase{"last tuesday", Bound::since, ""}));

TEST(LocalText, ShowsTheLocalTimeAndItsOffset) {
    testing::TrailTimeZone zone("Europe/Berlin");
    using namespace std::chrono_literals;
    EXPECT_EQ(local_text(testing::at(120ms)), "2027-01-05 09:00:00.120");
    EXPECT_EQ(local_iso_text(testing::at(120ms)), "2027-01-05T09:00:00.120+01:00");
    // 180 days after 5 January is 4 July, when summer time makes 08:00Z read 10:00.
    EXPECT_EQ(local_iso_text(testing::at(std::chrono::days(180))), "2027-07-04T10:00:00.000+02:00");
    // Covers a negative offset with minutes: 08:00 less 3:30 is 04:30. This zone is destroyed
    // first and puts Berlin back, then the outer one restores the process's own.
    testing::TrailTimeZone west("America/St_Johns");
    EXPECT_EQ(local_iso_text(testing::at()), "2027-01-05T04:30:00.000-03:30");
}

}  // namespace
}  // namespace ostiar
