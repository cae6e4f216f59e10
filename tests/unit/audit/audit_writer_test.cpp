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
    std::atomic<bool> lost{false};  // the connection is gone: the next batch finds it unusable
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
        if (trail_.lost) {
            return StoreError{StoreErrorKind::unusable, "server closed the connection"};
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

// A monotonic clock the test moves while the writer's thread reads it; with `follows_real`, it
// also runs as the host's does.
class SteppedWriterClock {
  public:
    explicit SteppedWriterClock(bool follows_real = false) : follows_real_(follows_real) {}
    void advance(std::chrono::nanoseconds step) { offset_ += step.count(); }
    core::Clock clock() {
        return core::Clock{[] { return testing::at(0s); },
                           [this] {
                               const auto base =
                                   follows_real_ ? SteadyClock::now() : core::MonotonicTime(1h);
                               return base + std::chrono::nanoseconds(offset_.load());
                           }};
    }

  private:
    const bool follows_real_;
    std::atomic<std::int64_t> offset_{0};
};

// A server that refuses every connection while told to (a wrong password), each try taking
// `takes` on the clock; otherwise it opens the memory trail.
struct RefusingServer {
    SteppedWriterClock& clock;
    std::chrono::nanoseconds takes{0};
    MemoryTrail trail;
    std::atomic<bool> refuse{true};
    std::atomic<int> tries{0};

    StoreOpener opener() {
        return [this]() -> StoreResult<std::unique_ptr<AuditStore>> {
            ++tries;
            clock.advance(takes);
            if (refuse) {
                return StoreError{StoreErrorKind::unusable,
                                  "cannot connect: password authentication failed"};
            }
            return std::unique_ptr<AuditStore>(std::make_unique<MemoryStore>(trail));
        };
    }
};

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
    SteppedWriterClock clock;
    AuditWriter writer(settings(2ms), sqlite_store_opener(directory.database()), clock.clock());
    writer.start();
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(writer.push(numbered_at(i)));
    }
    // Each poll moves the clock past the delay before the next try.
    const auto next_try_due = [&] { clock.advance(kLastReopenDelay); };
    ASSERT_TRUE(eventually([&] {
        next_try_due();
        return writer.counts().store_errors >= 3;
    }));
    EXPECT_EQ(writer.counts().written, 0u);

    std::filesystem::remove(directory.database());
    EXPECT_TRUE(eventually([&] {
        next_try_due();
        return writer.counts().written == 10;
    }));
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

// A wrong password: the writer does not ask the server once a window, but after a delay that
// doubles up to its cap, and from the first again once a batch was stored. The rows wait.
TEST(AuditWriter, AStoreThatCannotBeOpenedIsTriedAgainAfterADoublingDelay) {
    testing::LogCapture log;
    SteppedWriterClock clock;
    RefusingServer server{clock};
    AuditWriter writer(settings(1ms), server.opener(), clock.clock());
    writer.start();
    ASSERT_TRUE(writer.push(numbered_at(0)));
    ASSERT_TRUE(eventually([&] { return writer.counts().store_errors == 1; }));

    // Each delay: one moment short of it, twenty windows pass without a try; at it, one try.
    const auto expect_next_try_after = [&](std::chrono::milliseconds delay) {
        const std::uint64_t before = writer.counts().store_errors;
        clock.advance(delay - 1ms);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(writer.counts().store_errors, before) << "tried before " << delay.count();
        clock.advance(1ms);
        EXPECT_TRUE(eventually([&] { return writer.counts().store_errors == before + 1; }))
            << "not tried after " << delay.count();
    };
    const std::chrono::milliseconds delays[] = {200ms,   400ms,   800ms, 1600ms, 3200ms, 6400ms,
                                                12800ms, 25600ms, 30s,   30s,    30s};
    for (const auto delay : delays) {
        expect_next_try_after(delay);
    }
    EXPECT_EQ(server.tries, 12);
    for (int i = 1; i < 50; ++i) {
        ASSERT_TRUE(writer.push(numbered_at(i)));
    }
    EXPECT_EQ(writer.counts().queued, 50u);
    EXPECT_EQ(writer.counts().written, 0u);

    server.refuse = false;
    clock.advance(30s);
    ASSERT_TRUE(eventually([&] { return writer.counts().written == 50; }));

    // The store is lost after a stored batch: the delays begin again from the first.
    server.refuse = true;
    server.trail.lost = true;
    ASSERT_TRUE(writer.push(numbered_at(50)));
    ASSERT_TRUE(eventually([&] { return writer.counts().store_errors == 13; }));
    expect_next_try_after(200ms);
    expect_next_try_after(400ms);

    // A line when the refusals begin, not one per try; one when the rows were stored; one each
    // for the lost connection and the refusals after it.
    const testing::LogLine refused = testing::error(
        "audit trail: cannot connect: password authentication failed; 1 rows wait to be stored");
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], refused);
    // The rows the writer had taken when the server let it in: some or all of them.
    EXPECT_EQ(lines[1].level, spdlog::level::info);
    EXPECT_TRUE(lines[1].text.starts_with("audit trail: writing again after 12 failed tries; "))
        << lines[1];
    EXPECT_EQ(lines[2], testing::error("audit trail: server closed the connection; 1 rows wait "
                                       "to be stored"));
    EXPECT_EQ(lines[3], refused);
    EXPECT_FALSE(writer.stop(SteadyClock::now()));
}

// Every try at opening takes 3 s (a server that does not answer): a stop with 1 s left does not
// begin one, which would hold it 2 s past its deadline.
TEST(AuditWriter, AStopBeginsNoOpenThatWouldEndPastItsDeadline) {
    SteppedWriterClock clock(true);
    RefusingServer server{clock, 3s};
    AuditWriterSettings quick = settings(1ms);
    quick.first_reopen_delay = 1ms;
    quick.last_reopen_delay = 1ms;
    AuditWriter writer(quick, server.opener(), clock.clock());
    writer.start();
    ASSERT_TRUE(writer.push(numbered_at(0)));
    ASSERT_TRUE(eventually([&] { return writer.counts().store_errors >= 2; }));
    const int before = server.tries;
    EXPECT_FALSE(writer.stop(SteadyClock::now() + 1s));
    EXPECT_LE(server.tries - before, 1) << "at most the try under way when the stop came";
    EXPECT_EQ(writer.counts().queued, 1u);
}

// With time enough left, the stop tries at once, not after the delay the last failure set.
TEST(AuditWriter, AStopTriesAStoreThatCouldNotBeOpenedAtOnce) {
    SteppedWriterClock clock;
    RefusingServer server{clock};
    AuditWriter writer(settings(1ms), server.opener(), clock.clock());
    writer.start();
    ASSERT_TRUE(writer.push(numbered_at(0)));
    ASSERT_TRUE(eventually([&] { return writer.counts().store_errors == 1; }));
    server.refuse = false;
    EXPECT_TRUE(writer.stop(SteadyClock::now() + 30s));
    EXPECT_EQ(writer.counts().written, 1u);
    EXPECT_EQ(server.tries, 2);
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
