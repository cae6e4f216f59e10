/*
 * Tests the syslog line format and the sink that sends such lines, with sockets in a temporary
 * directory playing the log daemon. A record goes from the spdlog logger through a SyslogWriter to
 * the socket, where the test reads it back and compares it with format_syslog_line for the seconds
 * in which it may have been written. Since logging and sending are separate steps, the tests flush
 * the writer before they check that nothing more arrives. The last part covers the choice between
 * a primary and a fallback path when the logger is made.
 */
#include "core/syslog_sink.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "core/log_daemon_sockets.hpp"
#include "core/startup_error.hpp"

namespace ostiar {
namespace {

using namespace ostiar::core;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ostiar::testing;
using spdlog::level::level_enum;

// Counts as std::tm does, with months from 0: make_tm(2, 5, 14, 3, 22) is March 5, 14:03:22. The
// weekday, the day of the year and the daylight saving flag stay zero.
std::tm make_tm(int month, int day, int hour, int minute, int second) {
    std::tm t{};
    // Years count from 1900, so this is 2024. The expected lines carry no year.
    t.tm_year = 124;
    t.tm_mon = month;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

struct FormatCase {
    const char* name;
    level_enum level;
    std::tm time;
    // Text that is already rendered; format_syslog_line gets it without further arguments.
    std::string message;
    std::string expected;
};

void PrintTo(const FormatCase& c, std::ostream* out) {
    *out << c.name;
}

class FormatSyslogLineTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatSyslogLineTest, BuildsTheRfc3164Line) {
    const FormatCase& c = GetParam();
    // The message must follow the tag untouched: line feeds stay, and braces or %v in it are not
    // expanded again.
    EXPECT_EQ(format_syslog_line(c.level, c.time, c.message), c.expected);
}

// The number in angle brackets is the syslog priority, facility times 8 plus severity. With
// facility 1, info gives 8 + 6 = 14, warn 8 + 4 = 12, err 8 + 3 = 11 and debug 8 + 7 = 15.
// Critical shares the number of err, and trace that of debug. Days below ten are padded with a
// zero, so the fifth is written 05.
INSTANTIATE_TEST_SUITE_P(
    Lines, FormatSyslogLineTest,
    ::testing::Values(FormatCase{"info", level_enum::info, make_tm(2, 5, 14, 3, 22),
                                 "DCU door-2 is UP",
                                 "<14>Mar 05 14:03:22 ostiar[0]: DCU door-2 is UP"},
                      FormatCase{"error", level_enum::err, make_tm(2, 5, 14, 3, 22), "x",
                                 "<11>Mar 05 14:03:22 ostiar[0]: x"},
                      FormatCase{"critical", level_enum::critical, make_tm(2, 5, 14, 3, 22), "x",
                                 "<11>Mar 05 14:03:22 ostiar[0]: x"},
                      FormatCase{"warning", level_enum::warn, make_tm(2, 5, 14, 3, 22), "x",
                                 "<12>Mar 05 14:03:22 ostiar[0]: x"},
                      FormatCase{"debug", level_enum::debug, make_tm(2, 5, 14, 3, 22), "x",
                                 "<15>Mar 05 14:03:22 ostiar[0]: x"},
                      FormatCase{"trace", level_enum::trace, make_tm(2, 5, 14, 3, 22), "x",
                                 "<15>Mar 05 14:03:22 ostiar[0]: x"},
                      FormatCase{"first_day", level_enum::info, make_tm(0, 1, 0, 0, 0), "m",
                                 "<14>Jan 01 00:00:00 ostiar[0]: m"},
                      FormatCase{"ninth_day", level_enum::info, make_tm(6, 9, 9, 8, 7), "m",
                                 "<14>Jul 09 09:08:07 ostiar[0]: m"},
                      FormatCase{"tenth_day", level_enum::info, make_tm(6, 10, 10, 10, 10), "m",
                                 "<14>Jul 10 10:10:10 ostiar[0]: m"},
                      FormatCase{"year_end", level_enum::info, make_tm(11, 31, 23, 59, 59), "m",
                                 "<14>Dec 31 23:59:59 ostiar[0]: m"},
                      FormatCase{"line_feeds_kept", level_enum::info, make_tm(3, 2, 1, 2, 3),
                                 "one\ntwo\r\nthree\n",
                                 "<14>Apr 02 01:02:03 ostiar[0]: one\ntwo\r\nthree\n"},
                      FormatCase{"braces_not_formatted", level_enum::info, make_tm(3, 2, 1, 2, 3),
                                 "{} %v {0}", "<14>Apr 02 01:02:03 ostiar[0]: {} %v {0}"},
                      FormatCase{"empty_message", level_enum::info, make_tm(3, 2, 1, 2, 3), "",
                                 "<14>Apr 02 01:02:03 ostiar[0]: "}),
    [](const ::testing::TestParamInfo<FormatCase>& param_info) {
        // The row names use letters and underscores alone, so they can serve as test names
        // unchanged.
        return std::string(param_info.param.name);
    });

TEST(FormatSyslogLine, UsesEnglishMonthAbbreviations) {
    const std::vector<std::string> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int month = 0; month < 12; ++month) {
        // Priority, day and time stay fixed, so a mismatch points to the month name.
        EXPECT_EQ(format_syslog_line(level_enum::info, make_tm(month, 15, 12, 0, 0), "m"),
                  "<14>" + months[static_cast<std::size_t>(month)] + " 15 12:00:00 ostiar[0]: m");
    }
}

// The sink's clock: time() may run a tick behind it and so miss a second that just began.
std::time_t wall_clock_seconds() {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

// The line a record gets when written at some second in [before, after], local time.
::testing::AssertionResult is_line_written_between(const std::string& line, level_enum level,
                                                   const std::string& message, std::time_t before,
                                                   std::time_t after) {
    // The clock may move on between logging and checking, so each second of the range is tried.
    // With before = 100 and after = 102, any of three stamps is accepted.
    for (std::time_t t = before; t <= after; ++t) {
        std::tm local{};
        // The reentrant form fills the caller's own struct, so a time conversion on another thread
        // cannot overwrite it.
        localtime_r(&t, &local);
        if (line == format_syslog_line(level, local, message)) {
            return ::testing::AssertionSuccess();
        }
    }
    // The message shows the line for the first second alone, although a later one in the range
    // would also have matched.
    return ::testing::AssertionFailure()
           << "unexpected line: " << line << "\nexpected about: " << [&] {
                  std::tm local{};
                  localtime_r(&before, &local);
                  return format_syslog_line(level, local, message);
              }();
}

// ---- The sink on a datagram socket ----

class DatagramSinkTest : public ::testing::Test {
  protected:
    // The socket is bound first, so the writer finds a daemon at the primary path. No socket is
    // made at the fallback path.
    void SetUp() override {
        receiver_ = bind_socket(primary_, SOCK_DGRAM);
        writer_ = make_syslog_writer(primary_, dir_.at("missing"));
        logger_ = make_syslog_logger(writer_);
    }

    // Every line logged so far has been written or given up: nothing more can arrive for them.
    bool all_lines_handled() { return writer_->flush(5s); }

    // Plays a daemon restart. The old file has to go before the new bind, which would otherwise
    // fail because the path is in use. The new socket has the same path but is a different socket,
    // so a connection to the old one does not reach it.
    void rebind_receiver() {
        receiver_.reset();
        fs::remove(primary_);
        receiver_ = bind_socket(primary_, SOCK_DGRAM);
    }

    // Declared first because primary_ is built from it. Members are destroyed in reverse order, so
    // the logger, the writer and the receiver go before the directory.
    TempDir dir_;
    std::string primary_ = dir_.at("log");
    Fd receiver_;
    std::shared_ptr<SyslogWriter> writer_;
    std::shared_ptr<spdlog::logger> logger_;
};

// Trace records stand before and after the others. If the first one were sent, it would turn up in
// place of the debug record; the last one would be caught by the check for pending data.
TEST_F(DatagramSinkTest, SendsOneDatagramPerRecordAndNothingForTrace) {
    struct Record {
        level_enum level;
        std::string message;
    };
    const std::vector<Record> written = {
        {level_enum::debug, "debug record"},       {level_enum::info, "DCU door-2 is UP"},
        {level_enum::warn, "warning record"},      {level_enum::err, "DCU door-3 is DOWN"},
        {level_enum::critical, "critical record"}, {level_enum::info, "first line\nsecond line\n"},
    };

    // Lower end of the range of seconds that the stamps may show, so it has to be read before the
    // first log call.
    const std::time_t before = wall_clock_seconds();
    logger_->trace("trace record");
    for (const Record& record : written) {
        logger_->log(record.level, "{}", record.message);
    }
    logger_->trace("another trace record");

    for (const Record& record : written) {
        const std::optional<std::string> line = receive_datagram(receiver_);
        ASSERT_TRUE(line.has_value()) << "missing: " << record.message;
        EXPECT_TRUE(is_line_written_between(*line, record.level, record.message, before,
                                            wall_clock_seconds()));
    }
    // Without this flush, an empty socket could just mean that a line is still on its way.
    ASSERT_TRUE(all_lines_handled());
    EXPECT_TRUE(nothing_pending(receiver_));
}

// The placeholders are filled in before the line is built, and nothing from an spdlog pattern,
// such as a logger name or a level word, stands before the text.
TEST_F(DatagramSinkTest, WritesTheRenderedPayloadOnly) {
    const std::time_t before = wall_clock_seconds();
    logger_->info("DCU {} is {} ({} ms)", "door-2", "UP", 42);
    const std::optional<std::string> line = receive_datagram(receiver_);
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(is_line_written_between(*line, level_enum::info, "DCU door-2 is UP (42 ms)", before,
                                        wall_clock_seconds()));
}

TEST_F(DatagramSinkTest, DropsALineTooLongForOneDatagramAndKeepsTheConnection) {
    // 4 * 1024 * 1024 is 4,194,304 characters, meant to exceed what one datagram can carry.
    logger_->info("{}", std::string(4 * 1024 * 1024, 'x'));
    logger_->info("after the long line");
    // The first datagram to arrive must already be the second record, which shows that the long
    // one was neither cut short nor sent in pieces.
    const std::optional<std::string> line = receive_datagram(receiver_);
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(line->ends_with(" ostiar[0]: after the long line")) << *line;
    ASSERT_TRUE(all_lines_handled());
    EXPECT_TRUE(nothing_pending(receiver_));
}

TEST_F(DatagramSinkTest, ReconnectsWhenTheDaemonWasRestarted) {
    logger_->info("before the restart");
    // Received before the restart, as a datagram still waiting in the old socket would vanish with
    // it.
    ASSERT_TRUE(receive_datagram(receiver_).has_value());

    // The writer is not told of the change. It has to find out while handling the next line and
    // still deliver that same line.
    rebind_receiver();
    logger_->info("after the restart");
    const std::optional<std::string> line = receive_datagram(receiver_);
    ASSERT_TRUE(line.has_value()) << "the line after the restart was lost";
    EXPECT_TRUE(line->ends_with(" ostiar[0]: after the restart")) << *line;
}

// Here the path stays empty while two lines are logged, so connecting again cannot succeed either.
// The third line must get through once a socket is back, and the first two must not turn up late.
TEST_F(DatagramSinkTest, TriesAgainOnTheNextLineWhileTheDaemonIsAway) {
    receiver_.reset();
    fs::remove(primary_);
    logger_->info("while the daemon is away");
    logger_->info("still away");
    // Has to come before the new bind: a line still queued then could reach the new socket and be
    // taken for the expected one.
    ASSERT_TRUE(all_lines_handled()) << "lines for a missing daemon are given up, not kept";

    receiver_ = bind_socket(primary_, SOCK_DGRAM);
    logger_->info("daemon is back");
    const std::optional<std::string> line = receive_datagram(receiver_);
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(line->ends_with(" ostiar[0]: daemon is back")) << *line;
    ASSERT_TRUE(all_lines_handled());
    EXPECT_TRUE(nothing_pending(receiver_));
}

// ---- The sink on a stream socket ----

class StreamSinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        listener_ = bind_socket(primary_, SOCK_STREAM);
        writer_ = make_syslog_writer(primary_, dir_.at("missing"));
        logger_ = make_syslog_logger(writer_);
        // Accepting after the writer is made works because a connect to a listening stream socket
        // completes in the backlog, before accept is called.
        connection_ = accept_connection(listener_);
    }

    // False means that lines were still waiting after five seconds, so the tests assert it before
    // they check for silence.
    bool all_lines_handled() { return writer_->flush(5s); }

    TempDir dir_;
    std::string primary_ = dir_.at("log");
    Fd listener_;
    std::shared_ptr<SyslogWriter> writer_;
    std::shared_ptr<spdlog::logger> logger_;
    Fd connection_;
};

// A stream keeps no borders between messages, so a NUL ends each line. A line feed is ordinary
// content, and the debug record must therefore come back as one line, not two.
TEST_F(StreamSinkTest, WritesNulTerminatedLinesOverOneConnection) {
    const std::time_t before = wall_clock_seconds();
    logger_->info("first");
    logger_->trace("not written");
    logger_->debug("second\nwith a line feed");
    logger_->error("third");

    const std::vector<std::string> lines = receive_stream_lines(connection_, 3);
    // Read after the last line has arrived, so the range covers the stamps of all three.
    const std::time_t after = wall_clock_seconds();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(is_line_written_between(lines[0], level_enum::info, "first", before, after));
    EXPECT_TRUE(is_line_written_between(lines[1], level_enum::debug, "second\nwith a line feed",
                                        before, after));
    EXPECT_TRUE(is_line_written_between(lines[2], level_enum::err, "third", before, after));
    ASSERT_TRUE(all_lines_handled());
    EXPECT_TRUE(nothing_pending(connection_));
    EXPECT_TRUE(nothing_pending(listener_)) << "a second connection was opened";
}

TEST_F(StreamSinkTest, ReconnectsWhenTheDaemonClosedTheConnection) {
    logger_->info("on the first connection");
    // Read before the close below, which would throw away a line still in the buffer.
    ASSERT_EQ(receive_stream_lines(connection_, 1).size(), 1u);

    // Closes the test's end, leaving the writer with a dead connection while the listener stays
    // open.
    connection_.reset();
    logger_->info("on the second connection");
    // The new connection comes through the same listener, and the line logged after the close must
    // arrive on it.
    Fd second = accept_connection(listener_);
    const std::vector<std::string> lines = receive_stream_lines(second, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" ostiar[0]: on the second connection")) << lines[0];
}

// Four threads write 200 lines each, 800 in all. Each thread fills its lines with a letter of its
// own, 40 times over, so a line pieced together from two threads would match none of the expected
// texts.
TEST_F(StreamSinkTest, LinesFromManyThreadsNeverInterleave) {
    constexpr int kThreads = 4;
    constexpr int kLinesPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kLinesPerThread; ++i) {
                logger_->info("thread {} line {} {}", t, i,
                              std::string(40, 'a' + static_cast<char>(t)));
            }
        });
    }
    // Read while the writers run: the socket buffer holds only part of the lines.
    const std::vector<std::string> lines =
        receive_stream_lines(connection_, kThreads * kLinesPerThread);
    // Should reading have stopped early, writers blocked on a full socket fail instead of hanging.
    connection_.reset();
    // With the listener closed too, the writer cannot connect again to a socket that nobody reads.
    listener_.reset();
    // Joined before the first ASSERT, because returning early with a joinable std::thread would
    // end the process.
    for (std::thread& thread : threads) {
        thread.join();
    }

    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
    // A set hides repeats, but 800 received lines that contain all 800 distinct expected messages
    // leave no room for a duplicate.
    std::set<std::string> messages;
    for (const std::string& line : lines) {
        const std::size_t tag = line.find(" ostiar[0]: ");
        ASSERT_NE(tag, std::string::npos) << line;
        ASSERT_TRUE(line.starts_with("<14>")) << line;
        // 12 is the length of " ostiar[0]: " with both spaces, so the rest is the message alone.
        messages.insert(line.substr(tag + 12));
    }
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLinesPerThread; ++i) {
            const std::string expected = "thread " + std::to_string(t) + " line " +
                                         std::to_string(i) + " " +
                                         std::string(40, 'a' + static_cast<char>(t));
            EXPECT_EQ(messages.count(expected), 1u) << expected;
        }
    }
}

// ---- Choosing the socket at start ----

enum class PrimaryKind {
    datagram,
    stream,
    // Nothing exists at the path.
    missing,
    regular_file,
    // Bound but not listening: the file and the open socket are there, yet a connect is refused.
    unlistened_stream,
    // The file outlives its closed socket, as after a daemon that ended without cleaning up.
    stale_datagram
};
// The first two name the socket on which the line must arrive; refused means that making the
// logger throws a FatalError.
enum class Outcome { primary, fallback, refused };

struct ConnectCase {
    const char* name;
    PrimaryKind primary;
    bool fallback_exists;
    Outcome outcome;
    // Compared for refused rows alone; the others hold 0.
    int error;  // the cause named in the failure
};

void PrintTo(const ConnectCase& c, std::ostream* out) {
    *out << c.name;
}

class SyslogConnectTest : public ::testing::TestWithParam<ConnectCase> {};

// Sets up the paths as the row describes, then either expects the start to fail or logs one line
// and looks for it on the expected socket.
TEST_P(SyslogConnectTest, FollowsThePathRules) {
    const ConnectCase& c = GetParam();
    TempDir dir;
    const std::string primary = dir.at("dev-log");
    const std::string fallback = dir.at("var-run-syslog");

    // Lives outside the switch so that the socket stays open to the end of the test. For missing,
    // regular_file and stale_datagram it stays empty.
    Fd primary_socket;
    switch (c.primary) {
        case PrimaryKind::datagram:
            primary_socket = bind_socket(primary, SOCK_DGRAM);
            break;
        case PrimaryKind::stream:
            primary_socket = bind_socket(primary, SOCK_STREAM);
            break;
        case PrimaryKind::missing:
            break;
        case PrimaryKind::regular_file:
            // The temporary stream closes the file at the end of this statement, so it is complete
            // before the logger looks at the path.
            std::ofstream(primary) << "not a socket";
            break;
        case PrimaryKind::unlistened_stream:
            primary_socket = bind_socket(primary, SOCK_STREAM, /*listen=*/false);
            break;
        case PrimaryKind::stale_datagram:
            bind_socket(primary, SOCK_DGRAM);  // closed at once, the file stays
            break;
    }
    Fd fallback_socket;
    if (c.fallback_exists) {
        fallback_socket = bind_socket(fallback, SOCK_DGRAM);
    }

    if (c.outcome == Outcome::refused) {
        try {
            make_syslog_logger(primary, fallback);
            FAIL() << "connected although it should not";
        } catch (const FatalError& error) {
            const std::string text = error.what();
            EXPECT_TRUE(text.starts_with("could not connect to syslog")) << text;
            // strerror supplies the system's own wording for the error number, so the test does
            // not fix that text itself.
            EXPECT_NE(text.find(std::strerror(c.error)), std::string::npos) << text;
        }
        // A refused row has no logger, so the delivery checks below do not apply.
        return;
    }

    const auto logger = make_syslog_logger(primary, fallback);
    logger->info("hello");
    if (c.outcome == Outcome::fallback) {
        const std::optional<std::string> line = receive_datagram(fallback_socket);
        ASSERT_TRUE(line.has_value());
        EXPECT_TRUE(line->ends_with(" ostiar[0]: hello")) << *line;
        return;
    }
    // A stream daemon has to accept the connection before it can read, while a datagram socket
    // receives directly.
    if (c.primary == PrimaryKind::stream) {
        Fd connection = accept_connection(primary_socket);
        const std::vector<std::string> lines = receive_stream_lines(connection, 1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with(" ostiar[0]: hello")) << lines[0];
    } else {
        const std::optional<std::string> line = receive_datagram(primary_socket);
        ASSERT_TRUE(line.has_value());
        EXPECT_TRUE(line->ends_with(" ostiar[0]: hello")) << *line;
    }
    // With both sockets present, the line must go to the primary and not to the fallback as well.
    if (c.fallback_exists) {
        EXPECT_TRUE(nothing_pending(fallback_socket));
    }
}

// A missing primary leads to the fallback. A primary path that exists but refuses the connection
// is an error even when a working fallback is there, as the three ECONNREFUSED rows show. With
// neither path present, the cause is ENOENT.
INSTANTIATE_TEST_SUITE_P(
    Paths, SyslogConnectTest,
    ::testing::Values(
        ConnectCase{"primary_datagram", PrimaryKind::datagram, true, Outcome::primary, 0},
        ConnectCase{"primary_stream", PrimaryKind::stream, true, Outcome::primary, 0},
        ConnectCase{"primary_missing", PrimaryKind::missing, true, Outcome::fallback, 0},
        ConnectCase{"both_missing", PrimaryKind::missing, false, Outcome::refused, ENOENT},
        ConnectCase{"primary_regular_file", PrimaryKind::regular_file, true, Outcome::refused,
                    ECONNREFUSED},
        ConnectCase{"primary_stream_not_listening", PrimaryKind::unlistened_stream, true,
                    Outcome::refused, ECONNREFUSED},
        ConnectCase{"primary_datagram_closed", PrimaryKind::stale_datagram, true, Outcome::refused,
                    ECONNREFUSED}),
    [](const ::testing::TestParamInfo<ConnectCase>& param_info) {
        return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace ostiar
