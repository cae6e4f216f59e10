#include "core/syslog_writer.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log_daemon_sockets.hpp"
#include "core/syslog_sink.hpp"

namespace ostiar {
namespace {

using namespace ostiar::core;

using namespace std::chrono_literals;
using namespace ostiar::testing;
using SteadyClock = std::chrono::steady_clock;

// Distinct lines of a fixed size, so order and loss both show.
std::string numbered_line(int number, std::size_t size = 100) {
    std::string line = "line " + std::to_string(number) + " ";
    line.resize(size, 'x');
    return line;
}

std::vector<std::string> numbered_lines(int count, std::size_t size = 100) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        lines.push_back(numbered_line(i, size));
    }
    return lines;
}

// Writes every line and returns how long the writes took together.
SteadyClock::duration write_all(SyslogWriter& writer, const std::vector<std::string>& lines) {
    const auto start = SteadyClock::now();
    for (const std::string& line : lines) {
        writer.write(line);
    }
    return SteadyClock::now() - start;
}

// A daemon that does not read for a while: the writer's socket fills, then the lines wait in its
// queue. A thread that waited for the daemon would take the whole stall, not a moment.
constexpr auto kWritesWhileStalled = 2s;

class DatagramWriterTest : public ::testing::Test {
  protected:
    void start_writer(std::size_t queue_bytes = kSyslogQueueBytes) {
        writer_ = make_syslog_writer(path_, dir_.at("missing"), queue_bytes);
    }

    TempDir dir_;
    std::string path_ = dir_.at("log");
    Fd receiver_ = bind_socket(path_, SOCK_DGRAM);
    // Lines that fill the daemon's socket on this host; more than these stall the writer.
    const int filling_ = static_cast<int>(datagrams_until_full(receiver_, path_, 100));
    std::shared_ptr<SyslogWriter> writer_;
};

TEST_F(DatagramWriterTest, AStalledDaemonGetsEveryLineInOrderOnceItReads) {
    start_writer();
    const std::vector<std::string> lines = numbered_lines(5000);
    EXPECT_LT(write_all(*writer_, lines), kWritesWhileStalled);

    // The daemon reads again only now.
    EXPECT_EQ(receive_datagrams(receiver_, lines.size()), lines);
    EXPECT_TRUE(writer_->flush(5s));
    EXPECT_TRUE(nothing_pending(receiver_));
    const LogLineCounts counts = writer_->counts();
    EXPECT_EQ(counts.written, lines.size());
    EXPECT_EQ(counts.dropped, 0u);
}

TEST_F(DatagramWriterTest, PastTheBoundLinesAreDroppedCountedAndReportedWhereTheyWentMissing) {
    constexpr std::size_t kBound = 16 * 1024;
    constexpr int kWritten = 1000;  // 100 KB: most find the queue full
    start_writer(kBound);
    const std::vector<std::string> lines = numbered_lines(kWritten);
    EXPECT_LT(write_all(*writer_, lines), kWritesWhileStalled);

    // Once the daemon reads: the lines that fit, in order, then the report, then what follows.
    // A writer that took its batch while the writes still went on (a slow or busy machine)
    // reports the lines dropped after that batch in a second line, right after the first.
    const std::regex notice(
        R"(<11>[A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d ostiar\[0\]: (\d+) log lines dropped while the system log was not reading)");
    const auto reported_count = [&](const std::string& line) -> std::optional<std::size_t> {
        std::smatch match;
        if (std::regex_match(line, match, notice)) {
            return std::stoul(match[1].str());
        }
        return std::nullopt;
    };
    std::vector<std::string> received;
    std::size_t reported = 0;
    std::size_t reports = 0;
    while (std::optional<std::string> line = receive_datagram(receiver_)) {
        if (const std::optional<std::size_t> count = reported_count(*line)) {
            reported += *count;
            ++reports;
            break;
        }
        received.push_back(std::move(*line));
    }
    ASSERT_EQ(reports, 1u) << "no report of the dropped lines";
    // Idle again, the writer has sent any second report, and its queue has room.
    ASSERT_TRUE(writer_->flush(5s));
    while (!nothing_pending(receiver_)) {
        const std::optional<std::string> line = receive_datagram(receiver_);
        ASSERT_TRUE(line.has_value());
        const std::optional<std::size_t> count = reported_count(*line);
        ASSERT_TRUE(count.has_value()) << "not a report: " << *line;
        reported += *count;
        ++reports;
    }
    EXPECT_LE(reports, 2u);
    const std::size_t kept = received.size();
    EXPECT_GE(kept * 100, kBound - 100) << "lines dropped before the queue was full";
    EXPECT_EQ(received, std::vector<std::string>(lines.begin(), lines.begin() + kept));
    EXPECT_EQ(reported, kWritten - kept);

    writer_->write("after the stall");
    EXPECT_EQ(receive_datagram(receiver_), "after the stall");
    ASSERT_TRUE(writer_->flush(5s));
    EXPECT_TRUE(nothing_pending(receiver_));
    const LogLineCounts counts = writer_->counts();
    EXPECT_EQ(counts.dropped, kWritten - kept);
    EXPECT_EQ(counts.written, kept + reports + 1) << "the lines, the reports and the line after";
}

TEST_F(DatagramWriterTest, FlushGivesUpAtItsLimitWhileTheDaemonStalls) {
    start_writer();
    const std::vector<std::string> lines = numbered_lines(filling_ + 100);
    write_all(*writer_, lines);

    const auto start = SteadyClock::now();
    EXPECT_FALSE(writer_->flush(300ms));
    const auto took = SteadyClock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);

    // Reading again, the flush ends as soon as the last line has gone.
    std::vector<std::string> received;
    std::thread daemon([&] { received = receive_datagrams(receiver_, lines.size()); });
    EXPECT_TRUE(writer_->flush(5s));
    daemon.join();
    EXPECT_EQ(received, lines);
}

TEST_F(DatagramWriterTest, StoppingDoesNotWaitForAStalledDaemon) {
    start_writer();
    write_all(*writer_, numbered_lines(filling_ + 100));
    // Once the socket holds all it can, the writer waits for room in it.
    const auto deadline = SteadyClock::now() + 5s;
    while (writer_->counts().written < static_cast<std::size_t>(filling_) &&
           SteadyClock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(writer_->counts().written, static_cast<std::size_t>(filling_));

    const auto start = SteadyClock::now();
    writer_.reset();
    EXPECT_LT(SteadyClock::now() - start, 1s);
}

// sendmmsg stops at a line that cannot go out; that line alone is lost, the rest of the same
// batch follows it.
TEST_F(DatagramWriterTest, ALineTooLongForOneDatagramIsLostAloneInsideABatch) {
    start_writer();
    // Fillers hold the writer at a full socket, so the next three lines leave in one batch.
    std::vector<std::string> expected = numbered_lines(filling_ + 30);
    write_all(*writer_, expected);
    writer_->write("before the long line");
    writer_->write(std::string(4 * 1024 * 1024, 'L'));
    writer_->write("after the long line");
    expected.push_back("before the long line");
    expected.push_back("after the long line");

    EXPECT_EQ(receive_datagrams(receiver_, expected.size()), expected);
    ASSERT_TRUE(writer_->flush(5s));
    EXPECT_TRUE(nothing_pending(receiver_));
    EXPECT_EQ(writer_->counts().written, expected.size());
}

TEST(StreamWriterTest, AStalledStreamGetsEveryLineWholeAndInOrder) {
    TempDir dir;
    const std::string path = dir.at("log");
    Fd listener = bind_socket(path, SOCK_STREAM);
    auto writer = make_syslog_writer(path, dir.at("missing"));
    Fd connection = accept_connection(listener);

    // Far more than the socket buffers hold: sends stop short inside a line and resume there.
    const std::vector<std::string> lines = numbered_lines(5000, 333);
    EXPECT_LT(write_all(*writer, lines), kWritesWhileStalled);

    EXPECT_EQ(receive_stream_lines(connection, lines.size()), lines);
    EXPECT_TRUE(writer->flush(5s));
    EXPECT_TRUE(nothing_pending(connection));
    EXPECT_EQ(writer->counts().written, lines.size());
}

}  // namespace
}  // namespace ostiar
