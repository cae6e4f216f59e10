/*
 * Checks how waiting mails are merged into one that tells each DCU once. Rows of short steps are
 * built into entries, merge_entries folds the later mails into the first, and render_mail writes
 * the subject and body the case expects. The order of the mails is the order of events. The last
 * test calls absorb directly, often enough to pass the limit on earlier steps kept.
 */
#include "supervision/entry_merge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace ostiar {
namespace {

using namespace ostiar::supervision;
using namespace std::chrono_literals;

const core::UtcTime merge_utc_zero{std::chrono::seconds(1'772'704'800)};  // 10:00:00 UTC

MailStyle merge_style() {
    return MailStyle{.detailed = false, .host = "gate", .local = [](core::UtcTime time) {
                         // Local time is plain UTC here, so second 7300 of a case reads 12:01:40,
                         // which is 2 h 1 min 40 s after 10:00:00.
                         const std::time_t seconds = std::chrono::system_clock::to_time_t(
                             std::chrono::floor<std::chrono::seconds>(time));
                         std::tm tm{};
                         gmtime_r(&seconds, &tm);
                         return tm;
                     }};
}

// What one entry of a case is: "door-1 DOWN 5" (a change at second 5), "door-1 flapping 20",
// "door-1 stable 320" (no longer flapping, its last change at that second), "door-1 reminder 7200"
// or "started".
struct MergeStep {
    std::string id;
    std::string what;
    int second = 0;
    bool down = true;  // the change's kind, for changes and the flapping kinds
};

Entry entry_of(const MergeStep& step) {
    Entry entry;
    if (step.what == "started") {
        entry.kind = MailKind::Startup;
        entry.subject = entry.body = entry.line = "ostiar started: 1 of 2 DCUs up";
        return entry;
    }
    dcu::DcuChange change;
    change.id = step.id;
    change.kind = step.down ? dcu::ChangeKind::Down : dcu::ChangeKind::Up;
    change.at = merge_utc_zero + std::chrono::seconds(step.second);
    entry.id = step.id;
    // A single event is both the first and the last of its entry; merging moves them apart, as in
    // "DOWN 10:00:00, UP 10:00:10".
    entry.first = entry.last = change;
    const char* state = step.down ? "DOWN" : "UP";
    if (step.what == "change") {
        entry.kind = MailKind::Change;
        // A change gets no line of its own: the merged mail writes it from its times, as "door-1:
        // DOWN 10:00:00", and not from this subject.
        entry.subject = entry.body = fmt::format("DCU {} is {}", step.id, state);
    } else if (step.what == "flapping") {
        entry.kind = MailKind::Flapping;
        entry.line = fmt::format("{}: flapping (3 changes in 5 minutes)", step.id);
    } else if (step.what == "stable") {
        entry.kind = MailKind::NoLongerFlapping;
        entry.line = fmt::format("{}: {} again, no longer flapping", step.id, state);
    } else {
        // Any other word ends up here, so a misspelt step becomes a reminder, and its line says
        // DOWN whatever the step's down holds.
        entry.kind = MailKind::Reminder;
        entry.line = fmt::format("{}: still DOWN after 2 h", step.id);
    }
    entry.subject = entry.subject.empty() ? entry.line : entry.subject;
    entry.body = entry.subject;
    return entry;
}

struct MergeCase {
    std::string name;
    std::vector<std::vector<MergeStep>> mails;  // oldest first; the first is the retries
    std::string subject;
    std::string body;
};

MergeStep down(const std::string& id, int second) {
    return {id, "change", second, true};
}
MergeStep up(const std::string& id, int second) {
    return {id, "change", second, false};
}

// A run of changes shows its first and last, with a count once there are more than two: DOWN at 0,
// UP at 10 and DOWN at 20 give two times and "(3 changes)". When an entry of another kind follows,
// it is the state now and the older steps move to "before:". Lines go by the time of the latest
// state: door-2 at second 1 comes ahead of door-1, whose last change is at 5. The start-up line
// ends the body.
const std::vector<MergeCase> merge_cases{
    {"ChangesOfOneDcuRunOnFromTheirFirst",
     {{down("door-1", 0)}, {up("door-1", 10)}, {down("door-1", 20)}},
     "1 DCU UP and DOWN again",
     "door-1: DOWN 10:00:00, DOWN 10:00:20 (3 changes)"},
    {"ADoorThatWentDownAndCameBackSaysSo",
     {{down("door-1", 0)}, {up("door-1", 10)}},
     "1 DCU DOWN and UP again",
     "door-1: DOWN 10:00:00, UP 10:00:10"},
    {"FlappingAfterChangesIsTheStateNowWithTheChangesBefore",
     {{up("door-1", 0)}, {down("door-1", 10)}, {{"door-1", "flapping", 20, false}}},
     "1 DCU flapping",
     "door-1: flapping (3 changes in 5 minutes)\n  before: UP 10:00:00, DOWN 10:00:10"},
    {"TheEndOfFlappingEndsTheStory",
     {{down("door-1", 0)}, {{"door-1", "flapping", 20, true}}, {{"door-1", "stable", 40, true}}},
     "1 DCU no longer flapping",
     "door-1: DOWN again, no longer flapping\n  before: DOWN 10:00:00; flapping from 10:00:20"},
    {"AChangeAfterAReminderIsTheDoorBack",
     {{{"door-1", "reminder", 7200, true}}, {up("door-1", 7300)}},
     "1 DCU DOWN and UP again",
     "door-1: UP 12:01:40\n  before: still DOWN since 12:00:00"},
    {"EachDcuOnceInTheOrderOfItsStateNow",
     {{down("door-1", 0), down("door-2", 1)}, {up("door-1", 5), {"door-3", "flapping", 6, false}}},
     "1 DCU DOWN, 1 DOWN and UP again, 1 flapping",
     "door-2: DOWN 10:00:01\ndoor-1: DOWN 10:00:00, UP 10:00:05\n"
     "door-3: flapping (3 changes in 5 minutes)"},
    {"TheStartUpSummaryStaysApartAndFirstInTheSubject",
     {{{"", "started", 0, true}}, {down("door-2", 3)}},
     "ostiar started, 1 DCU DOWN",
     "door-2: DOWN 10:00:03\nostiar started: 1 of 2 DCUs up"},
};

class EntryMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(EntryMerge, TellsEachDcuOnceAsItIsNow) {
    const MergeCase& c = GetParam();
    std::vector<std::vector<Entry>> mails;
    for (const auto& mail : c.mails) {
        std::vector<Entry> entries;
        for (const MergeStep& step : mail) {
            entries.push_back(entry_of(step));
        }
        mails.push_back(std::move(entries));
    }
    // A case needs at least one mail for front(). That mail is moved out and rest begins one
    // further on, so the emptied vector is not used again.
    std::vector<Entry> first = std::move(mails.front());
    std::vector<std::vector<Entry>> rest(std::make_move_iterator(mails.begin() + 1),
                                         std::make_move_iterator(mails.end()));
    const std::vector<Entry> merged = merge_entries(std::move(first), rest);
    const Mail mail = render_mail(merged, merge_style());
    EXPECT_EQ(mail.subject, c.subject);
    EXPECT_EQ(mail.body, c.body);
}

INSTANTIATE_TEST_SUITE_P(Table, EntryMerge, ::testing::ValuesIn(merge_cases),
                         [](const auto& test) { return test.param.name; });

// A DCU that flaps on through a long outage keeps its latest steps and counts the older ones.
TEST(EntryMerge, KeepsTheLatestStepsAndCountsTheRest) {
    Entry kept = entry_of(down("door-1", 0));
    for (int round = 1; round <= 12; ++round) {
        // Each call makes the newer entry the state now and puts the one it replaces into earlier.
        // After 12 rounds the first change and rounds 1 to 11 have gone there: the change and
        // rounds 1 to 3 are the 4 counted in the text, and rounds 4 to 11 are kept.
        absorb(kept,
               entry_of({"door-1", round % 2 == 1 ? "flapping" : "stable", round * 600, true}));
    }
    ASSERT_EQ(kept.earlier.size(), earlier_steps_kept);
    EXPECT_EQ(kept.earlier_left_out, 12 - earlier_steps_kept);
    EXPECT_EQ(kept.kind, MailKind::NoLongerFlapping);
    // The newest step kept is round 11, which was flapping; the text opens with the oldest kept,
    // round 4, which was stable.
    EXPECT_EQ(kept.earlier.back().kind, MailKind::Flapping);
    const Mail mail = render_mail(std::vector<Entry>{kept}, merge_style());
    EXPECT_NE(mail.body.find("before: 4 earlier events; no longer flapping, DOWN since"),
              std::string::npos)
        << mail.body;
}

}  // namespace
}  // namespace ostiar
