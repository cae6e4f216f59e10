/*
 * Follows the saved state through its whole life: what a restore makes of it, what a save gathers,
 * when a write is worth making, and how the file is written and read. restore_state, saved_state
 * and worth_writing are called directly on hand-built records and a fake clock. StateKeeper and
 * read_state_file work on real files in a temporary directory that the StateFileDirectory fixture
 * makes and removes around each test.
 */
#include "supervision/state_keeper.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "core/file_text.hpp"
#include "fake_clock.hpp"
#include "log_capture.hpp"
#include "registry_config.hpp"
#include "supervision/state_file.hpp"

namespace ostiar {
namespace {

namespace fs = std::filesystem;
using namespace ostiar::supervision;
using namespace std::chrono_literals;
using dcu::OnlineStatus;

// What restore_state made of one saved DCU.
struct KeptEntry {
    OnlineStatus status;
    bool heard;
    std::optional<std::chrono::seconds> silent;  // at the restore, on the monotonic clock
    bool in_maintenance;
    std::optional<OnlineStatus> rules_state;  // none: not handed to the rules

    bool operator==(const KeptEntry&) const = default;
    // Lets GoogleTest print a mismatch as a readable line instead of raw bytes.
    friend std::ostream& operator<<(std::ostream& out, const KeptEntry& kept) {
        out << dcu::to_string(kept.status) << (kept.heard ? " heard" : " unheard") << " silent "
            << (kept.silent ? std::to_string(kept.silent->count()) + " s" : "-")
            << (kept.in_maintenance ? " in maintenance" : "") << " rules ";
        return out << (kept.rules_state ? dcu::to_string(*kept.rules_state) : "-");
    }
};

struct RestoreCase {
    std::string name;
    SavedDcu saved;
    KeptEntry expected;
};

// Builds a record whose times are offsets from the start of a FakeClock of its own. The expected
// silences hold only because the test's clock starts at the same instant: a heartbeat 42 min
// before the start, restored 1 s after it, is 42 min 1 s old. Without heard_ago the record has no
// heartbeat at all.
SavedDcu saved_dcu(OnlineStatus state, bool told, std::optional<std::chrono::minutes> heard_ago,
                   std::optional<std::chrono::minutes> maintenance_for = std::nullopt) {
    testing::FakeClock clock;
    SavedDcu dcu;
    dcu.id = "door-1";
    dcu.state = state;
    dcu.told = told;
    if (heard_ago) {
        dcu.last_heartbeat = clock.utc_now - *heard_ago;
    }
    if (maintenance_for) {
        dcu.maintenance_until = clock.utc_now + *maintenance_for;
    }
    return dcu;
}

class RestoredEntries : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(RestoredEntries, TakeWhatARestartNeeds) {
    testing::FakeClock clock;
    // door-2 is configured but absent from the saved state, to show that a restore leaves such a
    // DCU as it was.
    dcu::DcuRegistry registry = dcu::get_dcu_config(
        testing::config_with({{.id_string = "door-1"}, {.id_string = "door-2"}}), clock.clock());
    // A copy, not a reference: the comparison at the end needs the value from before the restore.
    const dcu::DcuInfo untouched = registry.at("door-2");
    // This second separates the two ways of counting silence. A DCU whose silence starts anew
    // shows 1 s, the age of the registry, while a Down one that was told shows its saved silence
    // plus 1 s.
    clock.advance(1s);  // the restore comes a little after the build
    const Restored restored =
        restore_state(registry, SavedState{.host = "gate", .dcus = {GetParam().saved}},
                      clock.utc_now, clock.monotonic_now);
    const dcu::DcuInfo& info = registry.at("door-1");
    KeptEntry kept{
        .status = info.dcu_status,
        .heard = info.heard,
        .silent = std::chrono::floor<std::chrono::seconds>(clock.monotonic_now -
                                                           info.last_seen_monotonic),
        .in_maintenance = dcu::in_maintenance(info, clock.utc_now),
        .rules_state = std::nullopt,
    };
    // Anything but exactly one entry leaves rules_state empty, so a missing or doubled entry shows
    // up as a mismatch with the expected value.
    if (restored.rules.size() == 1) {
        kept.rules_state = restored.rules[0].state;
    }
    EXPECT_EQ(kept, GetParam().expected);
    // The wall-clock time of the last heartbeat is kept in every row that has one, even where the
    // monotonic silence starts anew. The two fields therefore disagree on purpose after a restore
    // of an Up DCU: last_seen may be 10 min old while the silence is 1 s.
    if (GetParam().saved.last_heartbeat) {
        EXPECT_EQ(info.last_seen, *GetParam().saved.last_heartbeat);
    }
    EXPECT_EQ(restored.restored, 1U);
    EXPECT_EQ(registry.at("door-2").dcu_status, untouched.dcu_status);
}

// DownNeverHeard has no heartbeat to count from, so its silence is the 1 s since the registry was
// built. MaintenanceOver ends its maintenance at the clock's start, which is 1 s in the past by
// the time of the restore.
INSTANTIATE_TEST_SUITE_P(
    StateKeeper, RestoredEntries,
    ::testing::Values(
        // Down and mailed: stays Down, its silence counted from its last heartbeat.
        RestoreCase{"DownAndTold",
                    saved_dcu(OnlineStatus::Down, true, 42min),
                    {OnlineStatus::Down, true, 42min + 1s, false, OnlineStatus::Down}},
        // Down, but the mail never went: NotSeen, so that the watchdog tells it again.
        RestoreCase{"DownNotTold",
                    saved_dcu(OnlineStatus::Down, false, 42min),
                    {OnlineStatus::NotSeen, true, 1s, false, OnlineStatus::NotSeen}},
        // Up: its silence counts from the start, since it could not reach a stopped service.
        RestoreCase{"UpAndTold",
                    saved_dcu(OnlineStatus::Up, true, 10min),
                    {OnlineStatus::Up, true, 1s, false, OnlineStatus::Up}},
        RestoreCase{"DownNeverHeard",
                    saved_dcu(OnlineStatus::Down, true, std::nullopt),
                    {OnlineStatus::Down, false, 1s, false, OnlineStatus::Down}},
        RestoreCase{"MaintenanceGoesOn",
                    saved_dcu(OnlineStatus::Up, true, 1min, std::chrono::minutes(30)),
                    {OnlineStatus::Up, true, 1s, true, OnlineStatus::Up}},
        RestoreCase{"MaintenanceOver",
                    saved_dcu(OnlineStatus::Up, true, 1min, std::chrono::minutes(0)),
                    {OnlineStatus::Up, true, 1s, false, OnlineStatus::Up}}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(StateKeeper, DropsDcusNoLongerConfigured) {
    testing::FakeClock clock;
    dcu::DcuRegistry registry =
        dcu::get_dcu_config(testing::config_with({{.id_string = "door-1"}}), clock.clock());
    SavedDcu gone = saved_dcu(OnlineStatus::Down, true, 5min);
    gone.id = "door-removed";
    const Restored restored = restore_state(registry, SavedState{.host = "gate", .dcus = {gone}},
                                            clock.utc_now, clock.monotonic_now);
    EXPECT_EQ(restored.restored, 0U);
    EXPECT_EQ(restored.dropped, 1U);
    EXPECT_TRUE(restored.rules.empty());
    // The configuration decides which DCUs exist: a saved record never adds one to the registry.
    EXPECT_EQ(registry.size(), 1U);
    EXPECT_EQ(registry.at("door-1").dcu_status, OnlineStatus::NotSeen);
}

TEST(StateKeeper, SavesTheRegistryWithTheRulesMemory) {
    testing::FakeClock clock;
    dcu::DcuSnapshot seen{.id = "door-1",
                          .status = OnlineStatus::Down,
                          .last_seen = clock.utc_now,
                          .heard = true,
                          .maintenance_until = clock.utc_now + 1h};
    // last_seen is set although no heartbeat came. The save must go by heard and leave
    // last_heartbeat empty, or a restart would take this time for a real heartbeat.
    dcu::DcuSnapshot unheard{
        .id = "door-2", .status = OnlineStatus::NotSeen, .last_seen = clock.utc_now};
    RememberedDcu memory{.id = "door-1",
                         .state = OnlineStatus::Down,
                         .recent_changes = {clock.utc_now - 1min},
                         .flapping = true,
                         .last_kind = dcu::ChangeKind::Down,
                         .last_at = clock.utc_now - 1min,
                         .told = false};
    // Only door-1 has a memory. Its status, heartbeat and maintenance come from the snapshot,
    // while told, flapping and the changes come from the memory.
    const SavedState state = saved_state("gate", {seen, unheard}, {memory});
    ASSERT_EQ(state.dcus.size(), 2U);
    EXPECT_EQ(state.host, "gate");
    const SavedDcu& first = state.dcus[0];
    EXPECT_EQ(first.last_heartbeat, clock.utc_now);
    EXPECT_EQ(first.maintenance_until, clock.utc_now + 1h);
    EXPECT_FALSE(first.told);
    EXPECT_TRUE(first.flapping);
    EXPECT_EQ(first.last_change, dcu::ChangeKind::Down);
    EXPECT_EQ(first.recent_changes, memory.recent_changes);
    // Unknown to the rules: nothing of it waits.
    EXPECT_EQ(state.dcus[1].last_heartbeat, std::nullopt);
    EXPECT_TRUE(state.dcus[1].told);
    EXPECT_EQ(state.dcus[1].last_change, std::nullopt);
}

struct WriteCase {
    std::string name;
    bool written_before;
    OnlineStatus state_before;
    // Added to the heartbeat of the state before, which both states otherwise share.
    std::chrono::minutes heartbeat_later;  // of the state now
    OnlineStatus state_now;
    std::chrono::minutes since_written;
    bool expected;
};

class WorthWriting : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WorthWriting, ComparesWhatARestartNeeds) {
    const WriteCase& c = GetParam();
    const core::UtcTime heard = testing::FakeClock{}.utc_now;
    // The states differ only in status and heartbeat, so the verdict can rest on nothing else but
    // the time since the last write.
    auto state_of = [&](OnlineStatus status, core::UtcTime heartbeat) {
        SavedDcu dcu;
        dcu.id = "door-1";
        dcu.state = status;
        dcu.last_heartbeat = heartbeat;
        return SavedState{.host = "gate", .dcus = {dcu}};
    };
    const std::optional<SavedState> before =
        c.written_before ? std::optional(state_of(c.state_before, heard)) : std::nullopt;
    EXPECT_EQ(
        worth_writing(before, state_of(c.state_now, heard + c.heartbeat_later), c.since_written),
        c.expected);
}

// Time alone is no reason to write: NoChange stays false after 60 min. For an Up DCU a newer
// heartbeat waits until 10 min have passed, so 9 min gives false and 10 min true. A change of
// status, or a newer heartbeat of a Down DCU, is written at once.
INSTANTIATE_TEST_SUITE_P(
    StateKeeper, WorthWriting,
    ::testing::Values(
        WriteCase{"NothingWrittenYet", false, OnlineStatus::Up, 0min, OnlineStatus::Up, 0min, true},
        WriteCase{"NoChange", true, OnlineStatus::Up, 0min, OnlineStatus::Up, 60min, false},
        WriteCase{"WentDown", true, OnlineStatus::Up, 0min, OnlineStatus::Down, 0min, true},
        WriteCase{"NewerHeartbeatSoon", true, OnlineStatus::Up, 1min, OnlineStatus::Up, 9min,
                  false},
        WriteCase{"NewerHeartbeatLater", true, OnlineStatus::Up, 1min, OnlineStatus::Up, 10min,
                  true},
        // A DCU not up keeps the time a restart shows ("down since").
        WriteCase{"HeartbeatOfOneDown", true, OnlineStatus::Down, 1min, OnlineStatus::Down, 0min,
                  true}),
    [](const auto& param_info) { return param_info.param.name; });

class StateFileDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so it needs a writable string, which afterwards
        // holds the real path.
        std::string pattern = (fs::temp_directory_path() / "ostiar-state-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
    }
    void TearDown() override { fs::remove_all(directory_); }

    fs::path directory_;
};

TEST_F(StateFileDirectory, KeeperWritesOnChangeAndAtItsEnd) {
    testing::FakeClock clock;
    const core::Clock time = clock.clock();
    const fs::path path = directory_ / "state";
    SavedState state{.host = "gate", .dcus = {saved_dcu(OnlineStatus::Up, true, 1min)}};
    int gathered = 0;
    {
        // The callback captures state by reference, so each change the test makes below is seen at
        // the next write. The inner scope ends the keeper before the last checks, which look at
        // what its destructor wrote.
        StateKeeper keeper(
            path,
            [&] {
                ++gathered;
                return state;
            },
            time);
        EXPECT_TRUE(keeper.write());
        EXPECT_EQ(core::read_file_text(path), encode_state(state));
        // With the file gone, a needless write would show by bringing it back. The clock does not
        // move in this test, so elapsed time cannot cause a write either.
        fs::remove(path);
        EXPECT_TRUE(keeper.write());  // nothing changed: nothing written
        EXPECT_FALSE(fs::exists(path));
        state.dcus[0].state = OnlineStatus::Down;
        EXPECT_TRUE(keeper.write());
        EXPECT_EQ(core::read_file_text(path), encode_state(state));
        // No write() follows this change, so only the destructor can carry it into the file.
        state.dcus[0].told = false;
    }
    // The end writes whatever it is, changed or not.
    EXPECT_EQ(core::read_file_text(path), encode_state(state));
    // Three calls of write() and the destructor each gather once. The call that wrote nothing
    // counts too, since it needs the current state to compare.
    EXPECT_EQ(gathered, 4);
    // The text goes to state.new first, and that name must not remain once the write is done.
    EXPECT_FALSE(fs::exists(directory_ / "state.new"));
    // The word struct is needed because stat also names the function.
    struct stat made {};
    ASSERT_EQ(::stat(path.c_str(), &made), 0);
    // The mask drops the file type bits. 0640 lets the owner read and write and the group read,
    // and gives others nothing.
    EXPECT_EQ(made.st_mode & 0777, 0640U);
}

TEST_F(StateFileDirectory, FailedWriteIsLoggedOnceAndLeavesTheOldFile) {
    testing::LogCapture log;
    testing::FakeClock clock;
    const core::Clock time = clock.clock();
    const fs::path path = directory_ / "state";
    SavedState state{.host = "gate", .dcus = {saved_dcu(OnlineStatus::Up, true, 1min)}};
    StateKeeper keeper(
        path, [&] { return state; }, time);
    ASSERT_TRUE(keeper.write());
    const std::string before = core::read_file_text(path);
    // The temporary file's name taken by a directory: every write fails.
    fs::create_directory(directory_ / "state.new");
    state.dcus[0].state = OnlineStatus::Down;
    EXPECT_FALSE(keeper.write());
    // The second call fails as well instead of reporting an unchanged state: a state that could
    // not be written does not count as written. Its failure adds no second line to the log.
    EXPECT_FALSE(keeper.write());
    EXPECT_EQ(core::read_file_text(path), before);
    const std::vector<testing::LogLine> lines = log.take();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_TRUE(lines[0].text.starts_with("State file " + path.string() +
                                          " not written: cannot "
                                          "create"))
        << lines[0].text;
    // Once the name is free, the same state is written without any further change, and the
    // recovery gets one line of its own.
    fs::remove(directory_ / "state.new");
    EXPECT_TRUE(keeper.write());
    EXPECT_EQ(log.take(),
              std::vector{testing::info("State file " + path.string() + " written again")});
    EXPECT_EQ(core::read_file_text(path), encode_state(state));
}

struct ReadCase {
    std::string name;
    std::optional<std::string> text;  // none: no file
    std::string line_after_path;
    bool warning;
    OnlineStatus door_state;
};

// Joins the directory fixture with a parameter, so SetUp and TearDown run around each row.
class StateFileReads : public StateFileDirectory, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(StateFileReads, NeverStopTheStart) {
    testing::FakeClock clock;
    const fs::path path = directory_ / "state";
    // A row without a text leaves the path empty, which is the case of a first start.
    if (GetParam().text) {
        std::FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs(GetParam().text->c_str(), file);
        std::fclose(file);
    }
    auto [sender, receiver] = core::make_channel<dcu::Notification>();
    dcu::SharedRegistry shared(
        dcu::get_dcu_config(testing::config_with({{.id_string = "door-1"}}), clock.clock()),
        std::move(sender), dcu::master_only_snapshot({}));
    const StateRead read = read_state_file(path, shared, "gate", clock.clock());
    EXPECT_EQ(read.line, "State file " + path.string() + GetParam().line_after_path);
    EXPECT_EQ(read.warning, GetParam().warning);
    EXPECT_EQ(shared.registry.at("door-1").dcu_status, GetParam().door_state);
    // Holds for the rows below, where NotSeen means that nothing was restored. A row with a Down
    // DCU not yet told would break it, because that one is restored as NotSeen and still handed to
    // the rules.
    EXPECT_EQ(read.rules.size(), GetParam().door_state == OnlineStatus::NotSeen ? 0U : 1U);
}

// The host must be the one the test passes to read_state_file, or the text would be refused before
// its DCU is read.
std::string one_down_door() {
    return encode_state(
        SavedState{.host = "gate", .dcus = {saved_dcu(OnlineStatus::Down, true, 5min)}});
}

// A missing file is an ordinary start and no warning, while a file that is there but refused is
// one. In Truncated the head line takes 59 characters, so a cut at 90 falls inside the DCU's
// record. The reason in brackets is the message from decode_state.
INSTANTIATE_TEST_SUITE_P(
    StateKeeper, StateFileReads,
    ::testing::Values(
        ReadCase{"Missing", std::nullopt, " not found: starting without a saved state", false,
                 OnlineStatus::NotSeen},
        ReadCase{"Whole", one_down_door(), " read: 1 DCU restored, 0 no longer configured", false,
                 OnlineStatus::Down},
        ReadCase{"Truncated", one_down_door().substr(0, 90),
                 " ignored (not a whole JSON document (incomplete JSON)): starting without a "
                 "saved state",
                 true, OnlineStatus::NotSeen},
        ReadCase{"OtherHost",
                 encode_state(SavedState{.host = "gate-b",
                                         .dcus = {saved_dcu(OnlineStatus::Down, true, 5min)}}),
                 " ignored (written on host gate-b, not on this one (gate)): starting without a "
                 "saved state",
                 true, OnlineStatus::NotSeen}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(StateFileDirectory, UnreadableFileIsAWarning) {
    testing::FakeClock clock;
    auto [sender, receiver] = core::make_channel<dcu::Notification>();
    dcu::SharedRegistry shared(
        dcu::get_dcu_config(testing::config_with({{.id_string = "door-1"}}), clock.clock()),
        std::move(sender), dcu::master_only_snapshot({}));
    // A directory where the file should be.
    const StateRead read = read_state_file(directory_, shared, "gate", clock.clock());
    EXPECT_TRUE(read.warning);
    EXPECT_TRUE(read.line.starts_with("State file " + directory_.string() + " cannot be read ("))
        << read.line;
    EXPECT_TRUE(read.rules.empty());
}

}  // namespace
}  // namespace ostiar
