// The PostgreSQL backend. The cases that need a server run when OSTIAR_TEST_POSTGRES names one
// (a postgresql:// URL of a database the test may empty); tests/tools/test_audit_postgres.py
// starts a private server on a Unix socket and runs them against it.
#include "audit/postgres_store.hpp"

#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/audit_trail.hpp"
#include "audit/audit_writer.hpp"
#include "audit/postgres_handle.hpp"
#include "audit/postgres_trail_reader.hpp"
#include "audit/store_opener.hpp"
#include "audit/trail_fixture.hpp"
#include "audit/trail_reader.hpp"
#include "audit/utc_text.hpp"
#include "log_capture.hpp"

namespace ostiar {
namespace {

using namespace ostiar::audit;
using namespace std::chrono_literals;

struct RedactionCase {
    const char* url;
    const char* shown;
};

TEST(PostgresUrl, APasswordIsNeverShown) {
    const RedactionCase cases[] = {
        {"postgresql://ostiar:secret@db.example/audit", "postgresql://ostiar:***@db.example/audit"},
        {"postgres://ostiar:s3:cr@t@db:5432/audit", "postgres://ostiar:***@db:5432/audit"},
        {"postgresql://ostiar:a/b@db/audit", "postgresql://ostiar:***@db/audit"},
        {"postgresql://ostiar@db/audit?password=secret&sslmode=require",
         "postgresql://ostiar@db/audit?password=***&sslmode=require"},
        {"postgresql:///audit?host=/run/postgresql&password=secret",
         "postgresql:///audit?host=/run/postgresql&password=***"},
        {"postgresql://db:5432/audit", "postgresql://db:5432/audit"},
        {"postgresql://ostiar@db/a@b", "postgresql://ostiar@db/a@b"},
    };
    for (const auto& [url, shown] : cases) {
        EXPECT_EQ(redacted_url(url), shown) << url;
        EXPECT_EQ(shown_database(url), shown) << url;
    }
    EXPECT_EQ(shown_database("/var/lib/ostiar/a:b@c"), "/var/lib/ostiar/a:b@c");
}

TEST(PostgresUrl, TheDatabaseSettingsFormPicksTheBackend) {
    const std::pair<const char*, Backend> cases[] = {
        {"postgresql://db/audit", Backend::postgresql},
        {"postgres://db/audit", Backend::postgresql},
        {"postgresql:///audit?host=/run/postgresql", Backend::postgresql},
        {"/var/lib/ostiar/audit.db", Backend::sqlite},
        {"audit.db", Backend::sqlite},
        {"postgresql.db", Backend::sqlite},
        {"file:postgresql://x", Backend::sqlite},
    };
    for (const auto& [database, backend] : cases) {
        EXPECT_EQ(backend_of(database), backend) << database;
    }
}

TEST(PostgresUrl, AFailedConnectionIsUnusableAndItsMessageHidesThePassword) {
    testing::TrailDirectory directory;  // no server listens here
    const std::string url =
        "postgresql://ostiar:topsecret@/audit?host=" + directory.path().string() +
        "&connect_timeout=2";
    auto opened = store_opener(url)();
    ASSERT_TRUE(std::holds_alternative<StoreError>(opened));
    const StoreError& error = std::get<StoreError>(opened);
    EXPECT_EQ(error.kind, StoreErrorKind::unusable);
    EXPECT_EQ(error.message.find("topsecret"), std::string::npos) << error.message;
    EXPECT_NE(error.message.find("ostiar:***@"), std::string::npos) << error.message;
}

// A loopback port whose connections the kernel takes and no one ever answers, as a stalled host
// or a half-dead server would.
class SilentPgListener {
  public:
    SilentPgListener() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        listening_ = socket_ >= 0 && ::bind(socket_, generic, size) == 0 &&
                     ::listen(socket_, 8) == 0 && ::getsockname(socket_, generic, &size) == 0;
        port_ = ntohs(address.sin_port);
    }
    SilentPgListener(const SilentPgListener&) = delete;
    SilentPgListener& operator=(const SilentPgListener&) = delete;
    ~SilentPgListener() {
        if (socket_ >= 0) {
            ::close(socket_);
        }
    }
    bool listening() const { return listening_; }
    std::string url() const {
        return "postgresql://ostiar:topsecret@127.0.0.1:" + std::to_string(port_) + "/audit";
    }

  private:
    int socket_;
    bool listening_ = false;
    int port_ = 0;
};

// libpq alone would wait 10 s for the server's first answer, twice the stop's wait.
TEST(PostgresUrl, AServerThatDoesNotAnswerIsGivenUpWellInsideTheStopWait) {
    SilentPgListener server;
    ASSERT_TRUE(server.listening());
    const auto began = std::chrono::steady_clock::now();
    auto opened = open_postgres_store(server.url());
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(std::holds_alternative<StoreError>(opened));
    EXPECT_EQ(std::get<StoreError>(opened).kind, StoreErrorKind::unusable);
    EXPECT_LT(took, app::kAuditStopWait - 1s);
}

// The service's stop with such a server: a try under way ends, none begins that would end past
// the stop's deadline, and the rows are reported as not stored.
TEST(PostgresUrl, AStopWithAServerThatDoesNotAnswerEndsByItsDeadline) {
    SilentPgListener server;
    ASSERT_TRUE(server.listening());
    AuditWriter writer({.writer_id = "h", .window = 20ms}, store_opener(server.url()),
                       core::system_clock());
    writer.start();
    writer.push(testing::decision("W0", "door-1", true));
    std::this_thread::sleep_for(100ms);  // the writer's first try is under way
    const auto began = std::chrono::steady_clock::now();
    const auto deadline = began + 2500ms;
    EXPECT_FALSE(writer.stop(deadline));
    EXPECT_LT(std::chrono::steady_clock::now() - deadline, 1s);
    EXPECT_EQ(writer.counts().queued, 1u);
}

// libpq names the part of a URL it cannot parse, quoted: a password among them too.
TEST(PostgresUrl, AUrlThatCannotBeParsedIsReportedWithoutItsPassword) {
    const char* const urls[] = {
        "postgresql://ostiar:se%zzcret@/audit",
        "postgresql://ostiar:sec%00ret@/audit",
        "postgresql://ostiar@/audit?password=sec%zzret",
        "postgresql://ostiar@/audit?password=sec%00ret&host=/nowhere",
    };
    for (const char* url : urls) {
        auto opened = open_postgres_store(url);
        ASSERT_TRUE(std::holds_alternative<StoreError>(opened)) << url;
        const std::string& message = std::get<StoreError>(opened).message;
        EXPECT_EQ(message.find("cret"), std::string::npos) << message;
        EXPECT_EQ(message.find("sec"), std::string::npos) << message;
        EXPECT_NE(message.find("***"), std::string::npos) << message;
    }
}

TEST(PostgresUrl, AReaderThatCannotConnectHidesThePasswordToo) {
    testing::TrailDirectory directory;
    const std::string url =
        "postgresql://ostiar:topsecret@/audit?host=" + directory.path().string() +
        "&connect_timeout=2";
    auto opened = TrailReader::open(url);
    ASSERT_TRUE(std::holds_alternative<StoreError>(opened));
    const StoreError& error = std::get<StoreError>(opened);
    EXPECT_EQ(error.message.find("topsecret"), std::string::npos) << error.message;
    EXPECT_NE(error.message.find("cannot connect to postgresql://ostiar:***@"), std::string::npos)
        << error.message;
}

TEST(PostgresText, EveryTextComesBackAsItWasAndNoneHoldsANul) {
    const std::string escape = "\xEF\xBF\xBF";
    const std::string texts[] = {
        "",           "04A1B2C3D4E5F6", std::string(1, '\0'), std::string("a\0b\0", 4),
        escape,       escape + "0",     escape + escape,      std::string("\0", 1) + escape + "0",
        "x" + escape,
    };
    for (const std::string& text : texts) {
        const std::string stored = postgres_text(text);
        EXPECT_EQ(stored.find('\0'), std::string::npos) << ::testing::PrintToString(text);
        EXPECT_EQ(from_postgres_text(stored), text) << ::testing::PrintToString(text);
    }
    EXPECT_EQ(postgres_text("Ann Smith"), "Ann Smith");  // the common text is stored as it is
}

TEST(PostgresQuestion, MarksAndIndexHintsBecomePostgresql) {
    const SqlQuery query =
        listing_query({.card = "04A1B2", .dcu = "door-1", .since = testing::at()});
    const std::string text = postgres_question(query.text);
    EXPECT_NE(text.find("card = $2"), std::string::npos) << text;
    EXPECT_NE(text.find("dcu = $3"), std::string::npos) << text;
    EXPECT_NE(text.find("time >= $4"), std::string::npos) << text;
    EXPECT_EQ(text.find('?'), std::string::npos) << text;
    EXPECT_EQ(text.find('+'), std::string::npos) << text;
    EXPECT_EQ(postgres_question("SELECT a FROM t WHERE b = ?12 AND c = ?1"),
              "SELECT a FROM t WHERE b = $12 AND c = $1");
}

// A live server's database, emptied of the trail's tables before each case.
class PostgresTrail : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* url = std::getenv("OSTIAR_TEST_POSTGRES");
        if (url == nullptr || *url == '\0') {
            GTEST_SKIP() << "OSTIAR_TEST_POSTGRES names no server (tests/tools/"
                            "test_audit_postgres.py starts one)";
        }
        url_ = url;
        admin_ = connect();
        ASSERT_TRUE(admin_);
        sql("DROP TABLE IF EXISTS audit_trail, audit_chain_start");
    }

    PgConnection connect() {
        auto opened = open_postgres(url_, false);
        if (auto* error = std::get_if<StoreError>(&opened)) {
            ADD_FAILURE() << error->message;
            return nullptr;
        }
        return std::move(std::get<PgConnection>(opened));
    }

    // Runs `text` on the admin connection; the first value of the answer, if any.
    std::string sql(const std::string& text, PGconn* connection = nullptr) {
        PgResult result(PQexec(connection != nullptr ? connection : admin_.get(), text.c_str()));
        const auto status = PQresultStatus(result.get());
        EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
            << text << ": " << PQresultErrorMessage(result.get());
        return PQntuples(result.get()) > 0 ? PQgetvalue(result.get(), 0, 0) : "";
    }

    // Ends every other session on this database, as a server restart or a lost link would.
    void drop_other_sessions() {
        sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = "
            "current_database() AND pid <> pg_backend_pid()");
    }

    std::unique_ptr<AuditStore> open_store() {
        auto opened = open_postgres_store(url_);
        if (auto* error = std::get_if<StoreError>(&opened)) {
            ADD_FAILURE() << error->message;
            return nullptr;
        }
        return std::move(std::get<std::unique_ptr<AuditStore>>(opened));
    }

    ChainReport verify() {
        auto reader = TrailReader::open(url_);
        if (auto* error = std::get_if<StoreError>(&reader)) {
            ADD_FAILURE() << error->message;
            return {};
        }
        auto report = std::get<TrailReader>(reader).verify();
        if (auto* error = std::get_if<StoreError>(&report)) {
            ADD_FAILURE() << error->message;
            return {};
        }
        return std::get<ChainReport>(report);
    }

    std::string url_;
    PgConnection admin_;
};

// `count` decisions one second apart, chained after `tail`.
std::vector<RowFields> pg_chained(int count, ChainTail& tail, std::string_view writer,
                                  int first = 0) {
    std::vector<RowFields> rows;
    for (int i = first; i < first + count; ++i) {
        RowFields row = to_fields(testing::decision("CARD" + std::to_string(i), "door-1",
                                                    i % 2 == 0, testing::at(i * 1s)));
        chain_row(row, writer, tail);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Waits, boundedly, until `done` holds.
bool pg_eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

TEST_F(PostgresTrail, TwoHostsWriteOneTrailEachWithAChainOfItsOwn) {
    constexpr int kRows = 3000;
    auto writer_for = [&](const char* host) {
        return std::make_unique<AuditWriter>(
            AuditWriterSettings{.writer_id = host, .window = 20ms, .queue_rows = kRows},
            store_opener(url_), core::system_clock());
    };
    auto a = writer_for("host-a");
    auto b = writer_for("host-b");
    a->start();
    b->start();
    std::thread feed_b([&] {
        for (int i = 0; i < kRows; ++i) {
            b->push(
                testing::decision("B" + std::to_string(i), "door-2", true, testing::at(i * 1ms)));
        }
    });
    for (int i = 0; i < kRows; ++i) {
        a->push(testing::decision("A" + std::to_string(i), "door-1", false, testing::at(i * 1ms)));
    }
    feed_b.join();
    EXPECT_TRUE(a->stop(std::chrono::steady_clock::now() + 10s));
    EXPECT_TRUE(b->stop(std::chrono::steady_clock::now() + 10s));

    const ChainReport report = verify();
    EXPECT_EQ(report.fault_count, 0u);
    ASSERT_EQ(report.writers.size(), 2u);
    for (const WriterSummary& writer : report.writers) {
        EXPECT_EQ(writer.rows, kRows) << writer.writer;
        EXPECT_EQ(writer.last.seq, kRows) << writer.writer;
    }
    EXPECT_EQ(sql("SELECT count(*) FROM audit_trail WHERE writer = 'host-b' AND card LIKE 'A%'"),
              "0");
}

TEST_F(PostgresTrail, TheToolsQuestionsAnswerAsFromSqlite) {
    auto store = open_store();
    ASSERT_TRUE(store);
    ChainTail tail;
    ASSERT_TRUE(std::holds_alternative<std::size_t>(store->append(pg_chained(10, tail, "h"))));
    auto opened = TrailReader::open(url_);
    ASSERT_TRUE(std::holds_alternative<TrailReader>(opened));
    auto& reader = std::get<TrailReader>(opened);
    std::vector<std::string> cards;
    const auto error = reader.each(listing_query({.card = "CARD4",
                                                  .since = testing::at(),
                                                  .until = testing::at(1h),
                                                  .decision = DecisionFilter::granted}),
                                   [&](const RowFields& row) {
                                       cards.emplace_back(row.text(Column::card));
                                       EXPECT_EQ(row.number(Column::seq), 5);
                                       EXPECT_EQ(row.text(Column::holder), "Ann Smith");
                                   });
    EXPECT_FALSE(error) << error->message;
    EXPECT_EQ(cards, std::vector<std::string>{"CARD4"});
}

TEST_F(PostgresTrail, AQuestionOverItsTimeLimitFailsAndTheNextOneIsAnswered) {
    auto store = open_store();
    ASSERT_TRUE(store);
    auto opened = TrailReader::open(url_);
    ASSERT_TRUE(std::holds_alternative<TrailReader>(opened));
    auto& reader = std::get<TrailReader>(opened);
    reader.limit_each(100ms);
    const auto slow = reader.each({"SELECT pg_sleep(3)", {}}, [](const RowFields&) {});
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->kind, StoreErrorKind::busy) << slow->message;
    int rows = 0;
    const auto quick =
        reader.each({"SELECT count(*) FROM audit_trail", {}}, [&](const RowFields&) { ++rows; });
    EXPECT_FALSE(quick) << quick->message;
    EXPECT_EQ(rows, 1);
}

struct BatchFault {
    const char* name;
    std::function<void(RowFields&)> spoil;  // applied to the batch's last row
    StoreErrorKind kind;
};

TEST_F(PostgresTrail, ABatchIsOneTransactionAllOrNone) {
    const BatchFault faults[] = {
        // Another writer stored this seq: the chain's end must be read anew.
        {"a seq already stored", [](RowFields& row) { row[Column::seq] = std::int64_t{2}; },
         StoreErrorKind::unusable},
        {"a required column empty", [](RowFields& row) { row[Column::kind] = Value(); },
         StoreErrorKind::failed},
    };
    auto store = open_store();
    ASSERT_TRUE(store);
    ChainTail tail;
    ASSERT_TRUE(std::holds_alternative<std::size_t>(store->append(pg_chained(3, tail, "h"))));
    for (const BatchFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        ChainTail next = tail;
        std::vector<RowFields> batch = pg_chained(1500, next, "h", 3);  // two INSERTs
        fault.spoil(batch.back());
        const auto stored = store->append(batch);
        ASSERT_TRUE(std::holds_alternative<StoreError>(stored));
        EXPECT_EQ(std::get<StoreError>(stored).kind, fault.kind);
        EXPECT_EQ(sql("SELECT count(*) FROM audit_trail"), "3");
        store = open_store();  // as the writer does after an unusable one
        ASSERT_TRUE(store);
    }
    auto end = store->tail("h");
    ASSERT_TRUE(std::holds_alternative<ChainTail>(end));
    EXPECT_EQ(std::get<ChainTail>(end), tail);
    ASSERT_TRUE(std::holds_alternative<std::size_t>(store->append(pg_chained(2, tail, "h", 3))));
    EXPECT_EQ(verify().fault_count, 0u);
}

// A DCU may send any UTF-8, a NUL byte (%00) too, which a PostgreSQL text cannot hold: such a
// row must neither stop the trail nor fail verify.
TEST_F(PostgresTrail, ATextWithANulByteIsStoredAsWrittenAndVerifies) {
    auto store = open_store();
    ASSERT_TRUE(store);
    const std::string card("04\0A1", 5);
    const std::string holder =
        "Ann \xEF\xBF\xBF"
        "0 Smith";  // what the stored form escapes with
    ChainTail tail;
    std::vector<RowFields> rows;
    for (const auto& [uid, name] :
         {std::pair{card, holder}, std::pair{std::string("04B2"), std::string("Bo")}}) {
        CardDecision row = testing::decision(uid, "door-1", true);
        row.holder = name;
        rows.push_back(to_fields(row));
        chain_row(rows.back(), "h", tail);
    }
    const auto stored = store->append(rows);
    ASSERT_TRUE(std::holds_alternative<std::size_t>(stored))
        << std::get<StoreError>(stored).message;
    EXPECT_EQ(verify().fault_count, 0u);
    auto opened = TrailReader::open(url_);
    ASSERT_TRUE(std::holds_alternative<TrailReader>(opened));
    std::vector<std::pair<std::string, std::string>> found;
    const auto error = std::get<TrailReader>(opened).each(
        listing_query({.card = card}), [&](const RowFields& row) {
            found.emplace_back(row.text(Column::card), row.text(Column::holder));
        });
    EXPECT_FALSE(error) << error->message;
    EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{{card, holder}}));
}

TEST_F(PostgresTrail, ALockedTableIsBusyAndTheBatchCanBeRetried) {
    auto store = open_store();
    ASSERT_TRUE(store);
    ChainTail tail;
    const auto rows = pg_chained(5, tail, "h");
    PgConnection holder = connect();
    sql("BEGIN; LOCK TABLE audit_trail IN EXCLUSIVE MODE", holder.get());
    const auto locked = store->append(rows);
    ASSERT_TRUE(std::holds_alternative<StoreError>(locked));
    EXPECT_EQ(std::get<StoreError>(locked).kind, StoreErrorKind::busy)
        << std::get<StoreError>(locked).message;
    sql("COMMIT", holder.get());
    const auto stored = store->append(rows);
    ASSERT_TRUE(std::holds_alternative<std::size_t>(stored));
    EXPECT_EQ(sql("SELECT count(*) FROM audit_trail"), "5");
}

TEST_F(PostgresTrail, ALostConnectionIsUnusableAndTheWriterReconnects) {
    auto store = open_store();
    ASSERT_TRUE(store);
    ChainTail tail;
    ASSERT_TRUE(std::holds_alternative<std::size_t>(store->append(pg_chained(2, tail, "h"))));
    drop_other_sessions();
    const auto lost = store->append(pg_chained(2, tail, "h", 2));
    ASSERT_TRUE(std::holds_alternative<StoreError>(lost));
    EXPECT_EQ(std::get<StoreError>(lost).kind, StoreErrorKind::unusable)
        << std::get<StoreError>(lost).message;
    store.reset();

    AuditWriter writer({.writer_id = "h", .window = 20ms}, store_opener(url_),
                       core::system_clock());
    writer.start();
    for (int i = 0; i < 10; ++i) {
        writer.push(testing::decision("W" + std::to_string(i), "door-1", true));
    }
    ASSERT_TRUE(pg_eventually([&] { return writer.counts().written == 10; }));
    drop_other_sessions();
    for (int i = 10; i < 20; ++i) {
        writer.push(testing::decision("W" + std::to_string(i), "door-1", true));
    }
    EXPECT_TRUE(writer.stop(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(writer.counts().written, 20u);
    EXPECT_GE(writer.counts().store_errors, 1u);
    const ChainReport report = verify();
    EXPECT_EQ(report.fault_count, 0u);
    ASSERT_EQ(report.writers.size(), 1u);
    EXPECT_EQ(report.writers[0].rows, 22);
}

// A wrong password: the server is asked again after a doubling delay, not once a window, and
// the log has one line for it however many tries it takes.
TEST_F(PostgresTrail, AWrongPasswordIsTriedAfterADoublingDelayAndLoggedOnce) {
    std::string url = url_;
    const std::size_t at = url.find('@');
    const std::size_t colon = url.rfind(':', at);
    ASSERT_TRUE(at != std::string::npos && colon != std::string::npos && colon > 12) << "user:pw@";
    url.replace(colon + 1, at - colon - 1, "wrong-password");
    std::atomic<int> tries{0};
    const StoreOpener opener = store_opener(url);
    testing::LogCapture log;
    AuditWriter writer(
        {.writer_id = "h"},
        [&] {
            ++tries;
            return opener();
        },
        core::system_clock());
    writer.start();
    writer.push(testing::decision("W0", "door-1", true));
    // Tries at 0, 0.2, 0.6 and 1.4 s; once a window, there would be eight.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(writer.stop(std::chrono::steady_clock::now()));
    EXPECT_GE(tries, 2);
    EXPECT_LE(tries, 4);
    EXPECT_EQ(writer.counts().queued, 1u);
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].text.find("password authentication failed"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].text.find("wrong-password"), std::string::npos) << lines[0];
}

// The URL may set the session's defaults through options=; the reader's session stays read-only
// whatever they say, and the tool cannot change the trail it reads.
TEST_F(PostgresTrail, TheReadersSessionIsReadOnlyWhateverTheUrlsOptionsSay) {
    ASSERT_TRUE(open_store());
    const char* const options[] = {
        "",
        "options=-c%20default_transaction_read_only%3Doff",
        "options=-c%20default_transaction_read_only%3Doff%20-c%20transaction_read_only%3Doff",
    };
    // Each would answer rows on a session that may write.
    const char* const writes[] = {
        "INSERT INTO audit_chain_start (writer, first_seq, previous_hash, pruned_before) "
        "VALUES ('reader', 1, '', '') RETURNING writer",
        "DELETE FROM audit_trail RETURNING writer",
    };
    for (const char* option : options) {
        std::string url = url_;
        if (*option != '\0') {
            url += (url.find('?') == std::string::npos ? "?" : "&") + std::string(option);
        }
        auto opened = TrailReader::open(url);
        ASSERT_TRUE(std::holds_alternative<TrailReader>(opened))
            << option << ": " << std::get<StoreError>(opened).message;
        TrailReader& reader = std::get<TrailReader>(opened);
        std::string shown;
        EXPECT_EQ(reader.each({"SHOW transaction_read_only", {}},
                              [&](const RowFields& row) { shown = row.text(Column::writer); }),
                  std::nullopt);
        EXPECT_EQ(shown, "on") << option;
        for (const char* write : writes) {
            const auto refused = reader.each({write, {}}, [](const RowFields&) {});
            ASSERT_TRUE(refused.has_value()) << option << ": " << write;
            EXPECT_NE(refused->message.find("read-only transaction"), std::string::npos)
                << option << ": " << refused->message;
        }
    }
    EXPECT_EQ(sql("SELECT count(*) FROM audit_chain_start WHERE writer = 'reader'"), "0");
}

TEST_F(PostgresTrail, PruningKeepsTheChainVerifiableAndLeavesTheOtherHostsRows) {
    auto store = open_store();
    ASSERT_TRUE(store);
    ChainTail a;
    ChainTail b;
    ASSERT_TRUE(std::holds_alternative<std::size_t>(store->append(pg_chained(10, a, "host-a"))));
    ASSERT_TRUE(std::holds_alternative<std::size_t>(store->append(pg_chained(10, b, "host-b"))));
    const std::string cutoff = utc_text(testing::at(5s));
    const auto first = store->prune("host-a", cutoff, 3);
    ASSERT_TRUE(std::holds_alternative<Pruned>(first));
    EXPECT_EQ(std::get<Pruned>(first).rows, 3u);
    EXPECT_TRUE(std::get<Pruned>(first).more);
    const auto second = store->prune("host-a", cutoff, 3);
    ASSERT_TRUE(std::holds_alternative<Pruned>(second));
    EXPECT_EQ(std::get<Pruned>(second).rows, 2u);
    EXPECT_FALSE(std::get<Pruned>(second).more);
    EXPECT_EQ(sql("SELECT count(*) FROM audit_trail WHERE writer = 'host-a'"), "5");
    EXPECT_EQ(sql("SELECT count(*) FROM audit_trail WHERE writer = 'host-b'"), "10");
    EXPECT_EQ(verify().fault_count, 0u);

    // Every row pruned: the chain goes on from the chain's start.
    const auto all = store->prune("host-a", utc_text(testing::at(1h)), 100);
    ASSERT_TRUE(std::holds_alternative<Pruned>(all));
    auto end = store->tail("host-a");
    ASSERT_TRUE(std::holds_alternative<ChainTail>(end));
    EXPECT_EQ(std::get<ChainTail>(end), a);
    ASSERT_TRUE(std::holds_alternative<std::size_t>(store->append(pg_chained(2, a, "host-a", 20))));
    const ChainReport report = verify();
    EXPECT_EQ(report.fault_count, 0u);
}

}  // namespace
}  // namespace ostiar
