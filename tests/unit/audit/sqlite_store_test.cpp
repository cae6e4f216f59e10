/*
 * Runs the SQLite audit store against real database files. chained builds rows and advances a
 * ChainTail, the store appends or prunes them, and verify and cards then read the file back
 * through a separate TrailReader, so they see what was committed and not the store's own state.
 * The caller's tail is the expected value for the store's tail, which makes the order of chained
 * calls matter. The later tests turn to files and directories that cannot be used, where opening
 * must return a StoreError.
 */
#include "audit/sqlite_store.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit/trail_fixture.hpp"
#include "audit/trail_reader.hpp"
#include "audit/utc_text.hpp"

namespace ostiar {
namespace {

using namespace ostiar::audit;
using namespace std::chrono_literals;

// A helper that returns a value cannot use ASSERT, so a failed open is recorded here and gives
// null; tests that go on to use the store check the pointer first.
std::unique_ptr<AuditStore> open_store(const std::string& path) {
    auto opened = open_sqlite_store(path);
    if (auto* error = std::get_if<StoreError>(&opened)) {
        ADD_FAILURE() << error->message;
        return nullptr;
    }
    return std::move(std::get<std::unique_ptr<AuditStore>>(opened));
}

// `count` decisions one second apart from at(), chained after `tail`.
std::vector<RowFields> chained(int count, ChainTail& tail, std::string_view writer = "host-a",
                               int first = 0) {
    std::vector<RowFields> rows;
    // first moves both the card number and the time: chained(2, tail, "host-a", 10) gives CARD10
    // and CARD11 at 10 s and 11 s. seq comes from tail instead, so a second call continues the
    // chain only if it gets the same tail.
    for (int i = first; i < first + count; ++i) {
        RowFields row = to_fields(
            testing::decision("CARD" + std::to_string(i), "door-1", true, testing::at(i * 1s)));
        // Comes after the fields are filled, because the hash covers them; a later change to the
        // row would break the chain.
        chain_row(row, writer, tail);
        rows.push_back(std::move(row));
    }
    return rows;
}

ChainReport verify(const std::string& path) {
    auto reader = TrailReader::open(path);
    EXPECT_TRUE(std::holds_alternative<TrailReader>(reader));
    auto report = std::get<TrailReader>(reader).verify();
    EXPECT_TRUE(std::holds_alternative<ChainReport>(report));
    return std::get<ChainReport>(report);
}

std::vector<std::string> cards(const std::string& path) {
    auto reader = TrailReader::open(path);
    std::vector<std::string> found;
    std::get<TrailReader>(reader).each(listing_query({}), [&](const RowFields& row) {
        found.emplace_back(row.text(Column::card));
    });
    return found;
}

// Another connection holding the write lock, as `sqlite3 audit.db 'BEGIN EXCLUSIVE'` would.
class ExclusiveLock {
  public:
    explicit ExclusiveLock(const std::string& path) {
        sqlite3_open(path.c_str(), &db_);
        // Without this check a lock that was never taken would show up only as a puzzling
        // successful append.
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~ExclusiveLock() { sqlite3_close(db_); }  // rolls the transaction back

  private:
    sqlite3* db_ = nullptr;
};

TEST(SqliteStore, AppendsAndFindsItsChainsEndAgainAfterReopening) {
    testing::TrailDirectory directory;
    ChainTail tail;
    {
        auto store = open_store(directory.database());
        ASSERT_TRUE(store);
        EXPECT_EQ(std::get<ChainTail>(store->tail("host-a")), ChainTail{});
        const auto rows = chained(3, tail);
        EXPECT_EQ(std::get<std::size_t>(store->append(rows)), 3u);
    }
    auto store = open_store(directory.database());
    ASSERT_TRUE(store);
    EXPECT_EQ(std::get<ChainTail>(store->tail("host-a")), tail);
    EXPECT_EQ(std::get<ChainTail>(store->tail("host-b")), ChainTail{});
    EXPECT_EQ(cards(directory.database()), (std::vector<std::string>{"CARD0", "CARD1", "CARD2"}));
    EXPECT_EQ(verify(directory.database()).fault_count, 0u);
}

TEST(SqliteStore, ABatchIsOneTransactionAllOrNothing) {
    testing::TrailDirectory directory;
    auto store = open_store(directory.database());
    ASSERT_TRUE(store);
    ChainTail tail;
    auto rows = chained(3, tail);
    // The row's seq was 3 and now collides with that of rows[0]. The first two rows are fine by
    // themselves, so an empty table afterwards shows that they were rolled back.
    rows[2][Column::seq] = std::int64_t{1};  // breaks (writer, seq) uniqueness at the last row
    const auto result = store->append(rows);
    ASSERT_TRUE(std::holds_alternative<StoreError>(result));
    EXPECT_EQ(cards(directory.database()), std::vector<std::string>{});
}

TEST(SqliteStore, ALockedDatabaseIsABusyErrorAndTheBatchCanBeRetried) {
    testing::TrailDirectory directory;
    auto store = open_store(directory.database());
    ASSERT_TRUE(store);
    ChainTail tail;
    const auto rows = chained(2, tail);
    {
        ExclusiveLock lock(directory.database());
        const auto result = store->append(rows);
        ASSERT_TRUE(std::holds_alternative<StoreError>(result));
        EXPECT_EQ(std::get<StoreError>(result).kind, StoreErrorKind::busy);
    }
    // The same rows with the same seq values go in once the lock is gone. Had the failed attempt
    // stored one of them, the uniqueness of (writer, seq) would refuse this one.
    EXPECT_EQ(std::get<std::size_t>(store->append(rows)), 2u);
    EXPECT_EQ(cards(directory.database()), (std::vector<std::string>{"CARD0", "CARD1"}));
}

TEST(SqliteStore, PruningKeepsTheChainVerifiableAndContinuable) {
    testing::TrailDirectory directory;
    auto store = open_store(directory.database());
    ASSERT_TRUE(store);
    ChainTail tail;
    ASSERT_EQ(std::get<std::size_t>(store->append(chained(10, tail))), 10u);

    // Rows 0 to 5 s old go, 10 per call at most... here 4 per call.
    const std::string cutoff = utc_text(testing::at(6s));
    // Six rows, at 0 to 5 s, are older than the cutoff; the one at exactly 6 s stays. With a limit
    // of 4 the first call deletes four and reports more, the second deletes the last two.
    auto pruned = std::get<Pruned>(store->prune("host-a", cutoff, 4));
    EXPECT_EQ(pruned.rows, 4u);
    EXPECT_TRUE(pruned.more);
    EXPECT_EQ(verify(directory.database()).fault_count, 0u);
    pruned = std::get<Pruned>(store->prune("host-a", cutoff, 4));
    EXPECT_EQ(pruned.rows, 2u);
    EXPECT_FALSE(pruned.more);
    EXPECT_EQ(cards(directory.database()),
              (std::vector<std::string>{"CARD6", "CARD7", "CARD8", "CARD9"}));
    EXPECT_EQ(verify(directory.database()).fault_count, 0u);

    // The whole chain pruned: it goes on from the stored start.
    pruned = std::get<Pruned>(store->prune("host-a", utc_text(testing::at(1h)), 100));
    EXPECT_EQ(pruned.rows, 4u);
    // No row is left to read the tail from, yet it must still be seq 10 with its hash. Starting
    // over from an empty tail would reuse seq 1; instead the next two rows get 11 and 12.
    EXPECT_EQ(std::get<ChainTail>(store->tail("host-a")), tail);
    ASSERT_EQ(std::get<std::size_t>(store->append(chained(2, tail, "host-a", 10))), 2u);
    const ChainReport report = verify(directory.database());
    EXPECT_EQ(report.fault_count, 0u);
    ASSERT_EQ(report.writers.size(), 1u);
    EXPECT_EQ(report.writers[0].last.seq, 12);
}

// A host's full name is longer than a string keeps inline: the name bound must outlive the
// statement's steps.
TEST(SqliteStore, PruningFindsTheRowsOfAWriterWithALongName) {
    testing::TrailDirectory directory;
    auto store = open_store(directory.database());
    ASSERT_TRUE(store);
    // 48 characters, beyond the inline buffer of the common standard libraries, so the text lives
    // on the heap and a pointer to a destroyed copy would dangle.
    const std::string writer = "audit-host-01.server-room.building-3.example.org";
    ChainTail tail;
    ASSERT_EQ(std::get<std::size_t>(store->append(chained(3, tail, writer))), 3u);
    const auto pruned = std::get<Pruned>(store->prune(writer, utc_text(testing::at(2s)), 100));
    EXPECT_EQ(pruned.rows, 2u);
    EXPECT_EQ(cards(directory.database()), std::vector<std::string>{"CARD2"});
    EXPECT_EQ(verify(directory.database()).fault_count, 0u);
}

TEST(SqliteStore, PruningDeletesNoRowOfAnotherWriter) {
    testing::TrailDirectory directory;
    auto store = open_store(directory.database());
    ASSERT_TRUE(store);
    ChainTail a;
    ChainTail b;
    ASSERT_EQ(std::get<std::size_t>(store->append(chained(3, a, "host-a"))), 3u);
    ASSERT_EQ(std::get<std::size_t>(store->append(chained(3, b, "host-b"))), 3u);
    // Both writers have rows with the same cards and times, so the cutoff matches all six. The
    // writer's name alone keeps the three rows of host-b.
    EXPECT_EQ(std::get<Pruned>(store->prune("host-a", utc_text(testing::at(1h)), 100)).rows, 3u);
    EXPECT_EQ(cards(directory.database()), (std::vector<std::string>{"CARD0", "CARD1", "CARD2"}));
    EXPECT_EQ(verify(directory.database()).fault_count, 0u);
}

TEST(SqliteStore, AFileThatIsNoDatabaseIsAnErrorValue) {
    testing::TrailDirectory directory;
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the store opens it.
    std::ofstream(directory.database()) << std::string(8192, 'x');
    const auto opened = open_sqlite_store(directory.database());
    ASSERT_TRUE(std::holds_alternative<StoreError>(opened));
    EXPECT_EQ(std::get<StoreError>(opened).kind, StoreErrorKind::unusable);
    EXPECT_NE(std::get<StoreError>(opened).message.find("not a database"), std::string::npos)
        << std::get<StoreError>(opened).message;
}

// A file nobody may write: for root (who ignores the mode) the immutable attribute.
class ReadOnlyFile {
  public:
    explicit ReadOnlyFile(std::string path) : path_(std::move(path)) {
        std::filesystem::permissions(path_, std::filesystem::perms::owner_read);
        if (::geteuid() == 0) {
            immutable_ = set_immutable(true);
        }
    }
    // Even root cannot delete an immutable file, so the attribute has to go before the directory
    // is cleaned up. The test declares this object after its TrailDirectory, and so it is
    // destroyed first.
    ~ReadOnlyFile() {
        if (immutable_) {
            set_immutable(false);
        }
    }
    bool read_only() const { return ::geteuid() != 0 || immutable_; }

  private:
    bool set_immutable(bool on) {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        // Each step runs only if the one before succeeded. If the flags cannot be read, nothing is
        // written back, which would otherwise clear the file's other attributes.
        bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        return done;
    }

    std::string path_;
    bool immutable_ = false;
};

TEST(SqliteStore, AReadOnlyFileIsAnErrorValue) {
    testing::TrailDirectory directory;
    { open_store(directory.database()); }
    // The line above leaves a valid, closed database, so the refusal below is due to the missing
    // write access and not to the contents.
    ReadOnlyFile read_only(directory.database());
    if (!read_only.read_only()) {
        GTEST_SKIP() << "this file system keeps no immutable attribute";
    }
    const auto opened = open_sqlite_store(directory.database());
    ASSERT_TRUE(std::holds_alternative<StoreError>(opened));
    EXPECT_EQ(std::get<StoreError>(opened).kind, StoreErrorKind::unusable);
}

TEST(SqliteStore, ADirectoryThatCannotBeWrittenIsAnErrorValue) {
    // /proc belongs to the kernel and takes no new directories, not even from root, so this fails
    // whoever runs the test.
    const auto opened = open_sqlite_store("/proc/ostiar-audit-test/audit.db");
    ASSERT_TRUE(std::holds_alternative<StoreError>(opened));
    EXPECT_EQ(std::get<StoreError>(opened).kind, StoreErrorKind::unusable);
}

}  // namespace
}  // namespace ostiar
