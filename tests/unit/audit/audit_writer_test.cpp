#include "audit/audit_writer.hpp"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audit/sqlite_store.hpp"
#include "audit/trail_fixture.hpp"
#include "audit/trail_reader.hpp"
#include "audit/utc_text.hpp"
#include "fake_clock.hpp"
#include "log_capture.hpp"

namespace ostiar {
namespace {

using namespace ostiar::audit;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

Row numbered_at(int number) {
    return testing::decision("CARD" + std::to_string(number), "door-1", true,
                             testing::at(number * 1ms));
}

// A backend that stores into memory, or refuses while told to.
struct MemoryTrail {
    std::mutex mutex;
    std::vector<RowFields> rows;
    std::atomic<bool> refuse{false};
    std::atomic<int> opens{0};
};

class MemoryStore final : public AuditStore {
  public:
    explicit MemoryStore(MemoryTrail& trail) : trail_(trail) {}
    StoreResult<ChainTail> tail(std::string_view) override {
        std::lock_guard lock(trail_.mutex);
        if (trail_.rows.empty()) {
            return ChainTail{};
        }
        const RowFields& last = trail_.rows.back();
        return ChainTail{*last.number(Column::seq), *parse_hash_hex(last.text(Column::hash))};
    }
    StoreResult<std::size_t> append(std::span<const RowFields> rows) override {
        if (trail_.refuse) {
            return StoreError{StoreErrorKind::busy, "database is locked"};
        }
        std::lock_guard lock(trail_.mutex);
        trail_.rows.insert(trail_.rows.end(), rows.begin(), rows.end());
        return rows.size();
    }
    StoreResult<Pruned> prune(std::string_view, std::string_view, std::size_t) override {
        return Pruned{};
    }

  private:
    MemoryTrail& trail_;
};

StoreOpener memory_opener(MemoryTrail& trail) {
    return [&trail]() -> StoreResult<std::unique_ptr<AuditStore>> {
        ++trail.opens;
        return std::unique_ptr<AuditStore>(std::make_unique<MemoryStore>(trail));
    };
}

AuditWriterSettings settings(std::chrono::milliseconds window, std::size_t queue_rows = 1000) {
    return {.writer_id = "host-a", .window = window, .queue_rows = queue_rows};
}

// Polls `done` for up to ten seconds: for what the writer thread does within a window or two.
template <typename Done>
bool eventually(Done done) {
    const auto end = SteadyClock::now() + 10s;
    while (!done()) {
        if (SteadyClock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::vector<std::string> stored_cards(const std::string& path) {
    auto reader = TrailReader::open(path);
    std::vector<std::string> cards;
    if (auto* open = std::get_if<TrailReader>(&reader)) {
        open->each(listing_query({}),
                   [&](const RowFields& row) { cards.emplace_back(row.text(Column::card)); });
    }
    return cards;
}

std::vector<std::string> expected_cards(int from, int to) {
    std::vector<std::string> cards;
    for (int i = from; i < to; ++i) {
        cards.push_back("CARD" + std::to_string(i));
    }
    return cards;
}

std::size_t chain_faults(const std::string& path) {
    auto reader = TrailReader::open(path);
    return std::get<ChainReport>(std::get<TrailReader>(reader).verify()).fault_count;
}

// A window far longer than the test: only the stop writes the rows.
TEST(AuditWriter, StopWritesEverythingQueuedBeforeReturning) {
    testing::TrailDirectory directory;
    testing::FakeClock clock;
    AuditWriter writer(settings(std::chrono::hours(1)), sqlite_store_opener(directory.database()),
                       clock.clock());
    writer.start();
    for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(writer.push(numbered_at(i)));
    }
    EXPECT_TRUE(writer.stop(SteadyClock::now() + 30s));
    EXPECT_EQ(stored_cards(directory.database()), expected_cards(0, 500));
    const AuditCounts counts = writer.counts();
    EXPECT_EQ(counts.written, 500u);
    EXPECT_EQ(counts.queued, 0u);
    EXPECT_EQ(counts.dropped, 0u);
    EXPECT_EQ(chain_faults(directory.database()), 0u);
}

TEST(AuditWriter, StoresEachWindowWithoutAStop) {
    MemoryTrail trail;
    testing::FakeClock clock;
    AuditWriter writer(settings(5ms), memory_opener(trail), clock.clock());
    writer.start();
    writer.push(numbered_at(1));
    EXPECT_TRUE(eventually([&] { return writer.counts().written == 1; }));
    writer.push(numbered_at(2));
    EXPECT_TRUE(eventually([&] { return writer.counts().written == 2; }));
    std::lock_guard lock(trail.mutex);
    EXPECT_EQ(trail.rows[1].number(Column::seq), 2);
    EXPECT_EQ(trail.opens, 1);
}

// Another process holds BEGIN EXCLUSIVE: the writer keeps the rows and tries again each window;
// once the lock is gone, every row is stored in order, chained as if nothing had happened.
TEST(AuditWriter, ALockedDatabaseLosesNothingWhileTheQueueHasRoom) {
    testing::TrailDirectory directory;
    testing::FakeClock clock;
    { open_sqlite_store(directory.database()); }
    AuditWriter writer(settings(5ms), sqlite_store_opener(directory.database()), clock.clock());
    writer.start();
    writer.push(numbered_at(0));
    ASSERT_TRUE(eventually([&] { return writer.counts().written == 1; }));

    sqlite3* locker = nullptr;
    sqlite3_open(directory.database().c_str(), &locker);
    ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int i = 1; i < 100; ++i) {
        ASSERT_TRUE(writer.push(numbered_at(i)));
    }
    ASSERT_TRUE(eventually([&] { return writer.counts().store_errors >= 2; }));
    for (int i = 100; i < 200; ++i) {
        ASSERT_TRUE(writer.push(numbered_at(i)));
    }
    EXPECT_EQ(writer.counts().written, 1u);
    EXPECT_EQ(writer.counts().queued, 199u);
    sqlite3_close(locker);

    EXPECT_TRUE(eventually([&] { return writer.counts().written == 200; }));
    EXPECT_TRUE(writer.stop(SteadyClock::now() + 30s));
    EXPECT_EQ(stored_cards(directory.database()), expected_cards(0, 200));
    EXPECT_EQ(chain_faults(directory.database()), 0u);
    EXPECT_EQ(writer.counts().dropped, 0u);
}

TEST(AuditWriter, AFullQueueDropsAndCountsAndSaysHowMany) {
    testing::LogCapture log;
    MemoryTrail trail;
    testing::FakeClock clock;
    AuditWriter writer(settings(std::chrono::hours(1), 5), memory_opener(trail), clock.clock());
    writer.start();
    int accepted = 0;
    for (int i = 0; i < 8; ++i) {
        accepted += writer.push(numbered_at(i)) ? 1 : 0;
    }
    EXPECT_EQ(accepted, 5);
    EXPECT_EQ(writer.counts().dropped, 3u);
    EXPECT_TRUE(writer.stop(SteadyClock::now() + 30s));
    EXPECT_EQ(writer.counts().written, 5u);
    EXPECT_EQ(log.take(), std::vector<testing::LogLine>{testing::error(
                              "audit trail: 3 rows dropped, the queue of 5 rows was full")});
}

// Rows the database refused are held by the writer and keep their room in the queue.
TEST(AuditWriter, RowsWaitingForAFailingDatabaseFillTheQueue) {
    MemoryTrail trail;
    trail.refuse = true;
    testing::FakeClock clock;
    AuditWriter writer(settings(2ms, 5), memory_opener(trail), clock.clock());
    writer.start();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(writer.push(numbered_at(i)));
    }
    ASSERT_TRUE(eventually([&] { return writer.counts().store_errors >= 2; }));
    EXPECT_FALSE(writer.push(numbered_at(5)));
    EXPECT_EQ(writer.counts().queued, 5u);

    // At stop the writer tries until the deadline, then gives up and says so.
    EXPECT_FALSE(writer.stop(SteadyClock::now() + 20ms));
    EXPECT_EQ(writer.counts().written, 0u);
    EXPECT_EQ(writer.counts().queued, 5u);
}

// A file that is no database: counted, reported once, tried again; the writer recovers when the
// file is replaced.
TEST(AuditWriter, ACorruptFileIsReportedAndCountedAndReplacingItRecovers) {
    testing::LogCapture log;
    testing::TrailDirectory directory;
    std::ofstream(directory.database()) << std::string(8192, 'x');
    testing::FakeClock clock;
    AuditWriter writer(settings(2ms), sqlite_store_opener(directory.database()), clock.clock());
    writer.start();
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(writer.push(numbered_at(i)));
    }
    ASSERT_TRUE(eventually([&] { return writer.counts().store_errors >= 3; }));
    EXPECT_EQ(writer.counts().written, 0u);

    std::filesystem::remove(directory.database());
    EXPECT_TRUE(eventually([&] { return writer.counts().written == 10; }));
    EXPECT_TRUE(writer.stop(SteadyClock::now() + 30s));
    EXPECT_EQ(stored_cards(directory.database()), expected_cards(0, 10));

    // One line for the trouble, not one per try, and one when it is over.
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_NE(lines[0].text.find("is not a database"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].level, spdlog::level::info);
    EXPECT_TRUE(lines[1].text.starts_with("audit trail: writing again after")) << lines[1];
}

// Ten decisions of host-a's chain, one a second from at().
void store_ten_rows(const std::string& path) {
    auto opened = open_sqlite_store(path);
    auto& store = *std::get<std::unique_ptr<AuditStore>>(opened);
    ChainTail tail;
    std::vector<RowFields> rows;
    for (int i = 0; i < 10; ++i) {
        RowFields row = to_fields(
            testing::decision("CARD" + std::to_string(i), "door-1", true, testing::at(i * 1s)));
        chain_row(row, "host-a", tail);
        rows.push_back(std::move(row));
    }
    ASSERT_TRUE(std::holds_alternative<std::size_t>(store.append(rows)));
}

// At the first window the rows older than the retention go, and the chain goes on verifiably.
TEST(AuditWriter, PrunesRowsOlderThanTheRetention) {
    testing::TrailDirectory directory;
    store_ten_rows(directory.database());
    testing::FakeClock clock;
    clock.utc_now = testing::at(std::chrono::days(30) + 6s);
    AuditWriterSettings pruning = settings(2ms);
    pruning.retention_days = 30;
    AuditWriter writer(pruning, sqlite_store_opener(directory.database()), clock.clock());
    writer.start();
    ASSERT_TRUE(eventually([&] { return stored_cards(directory.database()).size() == 4; }));
    writer.push(testing::decision("CARD10", "door-1", true, testing::at(10s)));
    EXPECT_TRUE(writer.stop(SteadyClock::now() + 30s));
    auto cards = expected_cards(6, 11);
    EXPECT_EQ(stored_cards(directory.database()), cards);
    EXPECT_EQ(chain_faults(directory.database()), 0u);
}

// A reload's shorter retention prunes at the next window, not at the next hourly prune.
TEST(AuditWriter, ANewRetentionPrunesAtTheNextWindow) {
    testing::TrailDirectory directory;
    store_ten_rows(directory.database());
    testing::FakeClock clock;
    clock.utc_now = testing::at(std::chrono::days(30) + 6s);
    AuditWriter writer(settings(2ms), sqlite_store_opener(directory.database()), clock.clock());
    writer.start();
    writer.push(testing::decision("CARD10", "door-1", true, testing::at(10s)));
    ASSERT_TRUE(eventually([&] { return writer.counts().written == 1; }));
    EXPECT_EQ(stored_cards(directory.database()), expected_cards(0, 11));

    writer.set_retention_days(30);
    writer.push(testing::decision("CARD11", "door-1", true, testing::at(11s)));
    EXPECT_TRUE(eventually([&] { return stored_cards(directory.database()).size() == 6; }));
    EXPECT_TRUE(writer.stop(SteadyClock::now() + 30s));
    EXPECT_EQ(stored_cards(directory.database()), expected_cards(6, 12));
    EXPECT_EQ(chain_faults(directory.database()), 0u);
}

}  // namespace
}  // namespace ostiar
