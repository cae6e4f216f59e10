/*
 * Runs the mail sender against a fake `mail` script and checks what the child process received,
 * how its end was logged and counted, and that no descriptor stays behind. The fixture puts the
 * script on PATH and swaps the default logger for one that keeps its lines in memory. The script
 * writes what it sees into a numbered directory per run, which calls() reads back once the sender
 * has returned. Later tests cover time limits, leftover processes, the limit on failure lines, and
 * the notifier thread that empties a channel.
 */
#include "supervision/mailer.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "fake_clock.hpp"
#include "supervision/child_process.hpp"
#include "supervision/mail_failure_lines.hpp"

namespace ostiar {
namespace {

using namespace ostiar::core;
using namespace ostiar::dcu;
using namespace ostiar::supervision;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
    bool operator==(const LogLine&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so a failed comparison of log lines prints
// level and text instead of raw bytes.
void PrintTo(const LogLine& line, std::ostream* os) {
    *os << spdlog::level::to_string_view(line.level).data() << ": " << line.text;
}

// Keeps log lines in memory for the tests. base_sink calls sink_it_ with mutex_ already held, so
// sink_it_ must not lock it again, while lines() is called from outside and has to.
class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<LogLine> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is only a view into the message being logged, so the text is copied before
        // the call returns.
        lines_.push_back({msg.level, std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

  private:
    std::vector<LogLine> lines_;
};

LogLine error_line(std::string text) {
    return {spdlog::level::err, std::move(text)};
}

// A file that cannot be opened reads as an empty string. The callers need this for runs that were
// killed before they had written all their records.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The count includes the descriptor that the directory iterator itself holds. It is there on each
// call, so two counts can still be compared with each other.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// What the process's pipes are, by descriptor and target: a run must leave none of its own behind.
std::set<std::string> open_pipes() {
    std::set<std::string> result;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (target.starts_with("pipe:")) {
            // Number and target together catch what a bare count cannot: one pipe closed and
            // another opened in its place leaves the count equal, but not the pair.
            result.insert(entry.path().filename().string() + " " + target);
        }
    }
    return result;
}

// One run of the fake `mail`, as it recorded itself.
struct Call {
    std::vector<std::string> arguments;
    std::string input;
    fs::path directory;
    // The descriptors the fake's shell held at its start, less the one it reads its script through.
    std::set<int> descriptors;
};

// Each line is a descriptor number, a space and the link's target. Splitting at the first space
// keeps targets that contain spaces whole. With the script at /t/bin/mail, the line "10
// /t/bin/mail" is skipped and "0 pipe:[7]" adds 0.
std::set<int> inherited_descriptors(const std::string& listing, const fs::path& script) {
    std::set<int> result;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.find(' ');
        if (line.substr(space + 1) != script.string()) {
            result.insert(std::stoi(line.substr(0, space)));
        }
    }
    return result;
}

// A descriptor that the process under test opened without close-on-exec, as a library might.
class InheritableDescriptor {
  public:
    // Takes ownership of the descriptor. A negative value from a failed open is accepted and never
    // closed, so the caller can check get() afterwards.
    explicit InheritableDescriptor(int fd) : fd_(fd) {}
    InheritableDescriptor(const InheritableDescriptor&) = delete;
    InheritableDescriptor& operator=(const InheritableDescriptor&) = delete;
    ~InheritableDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// Start of the fake script. The run's number is the count of entries already in the records
// directory, giving 0, 1, 2 and so on, which works only while runs follow one another. Arguments
// end in a NUL byte, so quotes, spaces and newlines in them survive. The args file is created
// first, so it exists even for a run without arguments.
constexpr const char* kRecordingPrologue = R"(#!/bin/sh
n=$(ls "$MAIL_RECORDS" | wc -l)
d="$MAIL_RECORDS/$n"
mkdir "$d"
: > "$d/args"
for a in "$@"; do printf '%s\0' "$a" >> "$d/args"; done
# Read by the shell itself: a child such as grep could catch the shell blocking every signal
# while it waits for that child.
while IFS= read -r line; do
    case $line in SigBlk:* | SigIgn:*) printf '%s\n' "$line" ;; esac
done < /proc/$$/status > "$d/signals"
# find writes the file itself: a redirection would make the shell hold a copy of its output.
find /proc/$$/fd -mindepth 1 -maxdepth 1 -fprintf "$d/descriptors" '%f %l\n'
)";

// The fake `mail` is a shell script put first on PATH; the process under test runs as the service
// does: SIGPIPE ignored and, on the sending thread, a signal blocked.
const MailSettings kSettings{{"ops@example.org", "guard@example.org", "it@example.org"},
                             "ostiar@example.org"};

// SetUp changes state of the whole process (PATH, MAIL_RECORDS, the default logger, the SIGPIPE
// disposition) and the signal mask of the calling thread; TearDown puts it back. Tests must
// therefore call send_mail only between the two, and two of these fixtures cannot be alive at
// once.
class MailerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, which is why it gets a writable string that is
        // then kept as the path.
        std::string pattern = (fs::temp_directory_path() / "mailer-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        bin_ = root_ / "bin";
        records_ = root_ / "records";
        fs::create_directory(bin_);
        fs::create_directory(records_);

        const char* path = std::getenv("PATH");
        // Copied at once, because a later setenv may invalidate the pointer from getenv. The
        // optional keeps an unset PATH apart from an empty one, so that TearDown can restore
        // either.
        saved_path_ = path ? std::optional<std::string>(path) : std::nullopt;
        // The fake's directory comes first so that it wins over a `mail` of the host. The rest of
        // PATH stays because the script itself needs ls, wc, mkdir, find and cat.
        set_path(bin_.string() + ":" + saved_path_.value_or("/usr/bin:/bin"));
        ::setenv("MAIL_RECORDS", records_.c_str(), 1);

        sink_ = std::make_shared<RecordingSink>();
        saved_logger_ = spdlog::default_logger();
        auto logger = std::make_shared<spdlog::logger>("mailer-test", sink_);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);

        // The baselines are taken last among the steps that may open files, so a difference in
        // TearDown comes from the test and not from the setup.
        descriptors_ = open_descriptors();
        pipes_ = open_pipes();
        // An ignored signal stays ignored across exec and the mask is inherited too, so without a
        // reset in the sender both would show up in the child.
        saved_sigpipe_ = ::signal(SIGPIPE, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask_);
    }

    void TearDown() override {
        // Has to come before the directory is removed, since the process ids to kill are read from
        // the records.
        stop_helpers();
        EXPECT_EQ(open_descriptors(), descriptors_) << "a pipe was left open";
        EXPECT_EQ(open_pipes(), pipes_) << "a pipe of a run is still held";
        ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
        ::signal(SIGPIPE, saved_sigpipe_);
        spdlog::set_default_logger(saved_logger_);
        if (saved_path_) {
            set_path(*saved_path_);
        } else {
            ::unsetenv("PATH");
        }
        ::unsetenv("MAIL_RECORDS");
        // The overload with an error code does not throw, so a failed clean-up cannot end the test
        // in an exception.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    static void set_path(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }

    // Installs a `mail` that records its arguments, signal state and input, with `before_input`
    // run before it reads its standard input and `finish` after.
    void install_fake_mail(const std::string& before_input, const std::string& finish) {
        // An existing script is overwritten, so a test can change the behaviour between mails. The
        // stream is a temporary, closed at the end of its statement, so the whole script is on
        // disk before it is run.
        const fs::path script = bin_ / "mail";
        std::ofstream(script) << kRecordingPrologue << before_input << "\n"
                              << "cat > \"$d/stdin\"\n"
                              << finish << "\n";
        fs::permissions(script, fs::perms::owner_all);
    }

    // Reads the runs in the order they started, stopping at the first number without a directory;
    // entries with other names are not seen. A run that hung before its cat has an empty input
    // here.
    std::vector<Call> calls() const {
        std::vector<Call> result;
        for (int n = 0; fs::exists(records_ / std::to_string(n)); ++n) {
            Call call;
            call.directory = records_ / std::to_string(n);
            std::istringstream args(read_file(call.directory / "args"));
            // Each argument ends in NUL, so "-s\0s\0" gives two arguments and no empty third,
            // while an argument that is really empty is kept.
            for (std::string argument; std::getline(args, argument, '\0');) {
                call.arguments.push_back(argument);
            }
            call.input = read_file(call.directory / "stdin");
            call.descriptors =
                inherited_descriptors(read_file(call.directory / "descriptors"), bin_ / "mail");
            result.push_back(std::move(call));
        }
        return result;
    }

    std::vector<LogLine> log() const { return sink_->lines(); }

    // The lines that one mail through a fake `mail` ending with `finish` adds to the log.
    std::vector<LogLine> lines_of_one_run(const std::string& finish) {
        install_fake_mail("", finish);
        // The log grows over the whole test, so the earlier lines are counted first and cut off
        // below.
        const std::size_t before = log().size();
        send_mail({"s", "b"}, kSettings);
        const auto lines = log();
        return {lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()};
    }

    // Ends the background processes that fake runs recorded in a file `helper`.
    void stop_helpers() const {
        for (const Call& call : calls()) {
            const fs::path helper = call.directory / "helper";
            if (fs::exists(helper)) {
                ::kill(std::stoi(read_file(helper)), SIGKILL);
            }
        }
    }

    fs::path root_;
    fs::path bin_;
    fs::path records_;

  private:
    // Empty when PATH was not set at all.
    std::optional<std::string> saved_path_;
    std::shared_ptr<RecordingSink> sink_;
    std::shared_ptr<spdlog::logger> saved_logger_;
    void (*saved_sigpipe_)(int) = SIG_DFL;
    sigset_t saved_mask_{};
    std::size_t descriptors_ = 0;
    std::set<std::string> pipes_;
};

TEST_F(MailerTest, PassesEveryArgumentVerbatimWithoutAShell) {
    install_fake_mail("", "exit 0");
    // Holds quotes, a variable, command substitutions, a separator, a pipe, a redirection, a glob,
    // a backslash and a trailing space. A shell on the way would change or run at least one of
    // them, so equality below shows that none was involved.
    const std::string tricky = "DCU \"front\" 'door' $HOME $(id) `id`; echo x | cat > y & * \\ ";
    send_mail({"Subject " + tricky, "Body " + tricky}, kSettings);

    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_THAT(recorded[0].arguments,
                ElementsAre("-s", "Subject " + tricky, "-aFrom:ostiar@example.org",
                            "ops@example.org,guard@example.org,it@example.org"));
    // The body arrives with one newline added at its end.
    EXPECT_EQ(recorded[0].input, "Body " + tricky + "\n");
    EXPECT_THAT(log(), IsEmpty());
}

TEST_F(MailerTest, RecipientArgumentFollowsTheList) {
    install_fake_mail("", "exit 0");
    const struct {
        std::vector<std::string> recipients;
        std::vector<std::string> expected_tail;
    } cases[] = {
        {{}, {}},
        {{"one@example.org"}, {"one@example.org"}},
        {{"b@example.org", "a@example.org"}, {"b@example.org,a@example.org"}},
    };
    for (const auto& c : cases) {
        send_mail({"s", "b"}, MailSettings{c.recipients, "from@example.org"});
    }

    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), std::size(cases));
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        std::vector<std::string> expected{"-s", "s", "-aFrom:from@example.org"};
        expected.insert(expected.end(), cases[i].expected_tail.begin(),
                        cases[i].expected_tail.end());
        EXPECT_EQ(recorded[i].arguments, expected) << "case " << i;
        EXPECT_EQ(recorded[i].input, "b\n") << "case " << i;
    }
}

// The signals a program may use, as /proc/<pid>/status shows them: the C library keeps two for
// itself (its sigaction refuses them), which posix_spawn starts ignored.
std::uint64_t usable_signals() {
    std::uint64_t mask = 0;
    // Signal numbers start at 1, and the mask has 64 bits, hence the upper bound.
    for (int signal_number = 1; signal_number <= 64 && signal_number < NSIG; ++signal_number) {
        struct sigaction current {};
        if (::sigaction(signal_number, nullptr, &current) == 0) {
            // Signal n is bit n - 1, as in the kernel's status file: SIGPIPE is 13 on Linux and so
            // stands for 0x1000.
            mask |= std::uint64_t{1} << (signal_number - 1);
        }
    }
    return mask;
}

// Nothing the service ignores (SIGPIPE, and what it was started ignoring, as nohup's SIGHUP) or
// blocks reaches the child.
TEST_F(MailerTest, ChildStartsWithDefaultDispositionsAndEmptyMask) {
    install_fake_mail("", "exit 0");
    // Ignored only around the one send, so that the child would inherit it if the sender did not
    // reset it.
    void (*const saved_sighup)(int) = ::signal(SIGHUP, SIG_IGN);
    send_mail({"s", "b"}, kSettings);
    ::signal(SIGHUP, saved_sighup);

    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 1u);
    std::istringstream signals(read_file(recorded[0].directory / "signals"));
    std::string name;
    std::string ignored;
    std::string blocked;
    // The labels land in `name` and are dropped. The order matters: the status file lists SigBlk
    // before SigIgn, and the script copies the lines in that order.
    signals >> name >> blocked >> name >> ignored;
    // The last value read is present only if both lines were recorded; without this stop, stoull
    // would throw on an empty string.
    ASSERT_FALSE(ignored.empty());
    // The masks are hexadecimal without a prefix, hence base 16. Signals that a program cannot set
    // itself are left out of the comparison.
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & usable_signals(), 0u) << ignored;
    EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u) << blocked;
}

TEST_F(MailerTest, ChildGetsOnlyTheStandardStreams) {
    install_fake_mail("", "exit 0");
    const InheritableDescriptor socket(::socket(AF_INET, SOCK_STREAM, 0));
    const InheritableDescriptor file(::open("/dev/null", O_RDONLY));
    // With a failed open there would be nothing to inherit, and the test would pass without
    // testing it.
    ASSERT_GE(socket.get(), 0);
    ASSERT_GE(file.get(), 0);
    send_mail({"s", "b"}, kSettings);

    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_THAT(recorded[0].descriptors, ElementsAre(0, 1, 2))
        << read_file(recorded[0].directory / "descriptors");
}

// None of many held connections may reach the child, and the parent must still hold every one
// afterwards.
TEST_F(MailerTest, ChildGetsOnlyTheStandardStreamsWhileThousandsAreOpen) {
    constexpr int wanted = 5000;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit raised = saved;
    // The soft limit is raised to at least 5256 but not past the hard one. The 256 are headroom
    // for what the test and the sender open themselves. With a soft limit of 1024 and a hard one
    // of 4096, the result is 4096 and 3840 descriptors are held.
    raised.rlim_cur =
        std::min<rlim_t>(std::max<rlim_t>(saved.rlim_cur, wanted + 256), saved.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    const int count = static_cast<int>(std::min<rlim_t>(wanted, raised.rlim_cur - 256));
    ASSERT_GE(count, 1000) << "open files limited to " << raised.rlim_cur;

    install_fake_mail("", "exit 0");
    std::vector<std::unique_ptr<InheritableDescriptor>> held;
    for (int i = 0; i < count; ++i) {
        held.push_back(std::make_unique<InheritableDescriptor>(
            i % 2 == 0 ? ::socket(AF_INET, SOCK_STREAM, 0) : ::open("/dev/null", O_RDONLY)));
        ASSERT_GE(held.back()->get(), 0) << i;
    }
    send_mail({"s", "b"}, kSettings);
    for (const auto& descriptor : held) {
        // F_GETFD gives -1 for a closed descriptor and the flags for an open one. So 0 shows both
        // that it is still open and that sending did not mark it close-on-exec in the parent.
        EXPECT_EQ(::fcntl(descriptor->get(), F_GETFD), 0) << descriptor->get();
    }
    // Closed before the old limit returns: with more descriptors held than that limit allows,
    // reading the records below could not open a file.
    held.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved);

    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_THAT(recorded[0].descriptors, ElementsAre(0, 1, 2))
        << read_file(recorded[0].directory / "descriptors");
    EXPECT_THAT(log(), IsEmpty());
}

TEST_F(MailerTest, LogsHowTheCommandEnded) {
    // A normal exit logs its code as Some(n), and 0 logs nothing. A command ended by a signal has
    // no exit code, which is logged as None.
    const struct {
        const char* finish;
        std::vector<LogLine> expected;
    } cases[] = {
        {"exit 0", {}},
        {"exit 3", {error_line("Cannot send email through 'mail' utility, return value: Some(3)")}},
        {"exit 255",
         {error_line("Cannot send email through 'mail' utility, return value: Some(255)")}},
        {"kill -KILL $$",
         {error_line("Cannot send email through 'mail' utility, return value: None")}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lines_of_one_run(c.finish), c.expected) << c.finish;
    }
    EXPECT_EQ(calls().size(), std::size(cases));
}

TEST_F(MailerTest, CountsEachRunAsSentOrFailed) {
    const struct {
        const char* finish;  // null: no `mail` to be found
        bool sent;
    } cases[] = {{"exit 0", true}, {"exit 3", false}, {"kill -KILL $$", false}, {nullptr, false}};
    for (const auto& c : cases) {
        if (c.finish != nullptr) {
            install_fake_mail("", c.finish);
        } else {
            // This case must stay last, because it narrows PATH to the now empty directory and
            // nothing widens it again before TearDown.
            fs::remove(bin_ / "mail");
            set_path(bin_.string());
        }
        // The counts run on for the whole process, so only the difference over one send is
        // compared; exactly one of the two has to grow by 1.
        const MailCounts before = mail_counts();
        send_mail({"s", "b"}, kSettings);
        const MailCounts after = mail_counts();
        EXPECT_EQ(after.sent - before.sent, c.sent ? 1u : 0u) << (c.finish ? c.finish : "none");
        EXPECT_EQ(after.failed - before.failed, c.sent ? 0u : 1u) << (c.finish ? c.finish : "none");
    }
}

TEST_F(MailerTest, LogsWhenTheCommandCannotBeStarted) {
    // Only the test's own directory is searched, so a `mail` of the host cannot be found.
    set_path(bin_.string());
    send_mail({"s", "b"}, kSettings);

    const fs::path script = bin_ / "mail";
    std::ofstream(script) << "#!/bin/sh\nexit 0\n";
    // With no execute bit set at all, exec is refused even for root, so the result does not depend
    // on who runs the test.
    fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);
    send_mail({"s", "b"}, kSettings);

    EXPECT_THAT(log(),
                ElementsAre(error_line("failed to execute process: No such file or directory"),
                            error_line("failed to execute process: Permission denied")));
}

// `mail` is searched for along PATH as execvp does; a file that is not an executable format is an
// error, never a script for /bin/sh.
TEST_F(MailerTest, LooksUpTheCommandAlongPathWithoutAShell) {
    // Denied is a directory whose `mail` exists but may not be executed; it stands on PATH ahead
    // of the working fake.
    const fs::path denied = root_ / "denied";
    fs::create_directory(denied);
    std::ofstream(denied / "mail") << "#!/bin/sh\nexit 0\n";
    fs::permissions(denied / "mail", fs::perms::owner_read | fs::perms::owner_write);
    install_fake_mail("", "exit 0");
    // A missing directory and a file that may not be executed are passed over.
    set_path((root_ / "missing").string() + ":" + denied.string() + ":" + std::getenv("PATH"));
    send_mail({"s", "b"}, kSettings);
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_THAT(log(), IsEmpty());

    const fs::path script = bin_ / "mail";
    // Without a "#!" line the kernel refuses the file as a format it does not know. A fallback to
    // /bin/sh would run it and create the directory by-shell, which is looked for below. The file
    // keeps its execute permission when it is overwritten.
    std::ofstream(script) << "mkdir \"$MAIL_RECORDS/by-shell\"\nexit 0\n";
    fs::permissions(script, fs::perms::owner_all);
    send_mail({"s", "b"}, kSettings);
    EXPECT_FALSE(fs::exists(records_ / "by-shell"));
    EXPECT_THAT(log(), ElementsAre(error_line("failed to execute process: Exec format error")));
}

// A mail program that floods its output before it reads its input would block a sender that
// writes the whole body first; `timeout` lets a stuck run end, and its status shows it.
TEST_F(MailerTest, LargeBodyAndChattyCommandDoNotDeadlock) {
    // Each output gets 2 MiB, far more than a pipe holds by default, before the script reads a
    // byte of the 1 MiB body. The sender must therefore drain both outputs while it still has
    // input to write. `timeout` exits with 124 when its 10 seconds run out, so "0" in the status
    // files means the flood went through.
    install_fake_mail(
        "timeout 10 head -c 2097152 /dev/zero; echo $? > \"$d/stdout_status\"\n"
        "timeout 10 head -c 2097152 /dev/zero >&2; echo $? > \"$d/stderr_status\"",
        "exit 0");
    std::string body(1 << 20, 'x');
    // Letters at every 997th place make lost or swapped blocks visible, which equal bytes would
    // hide: place 0 gets 'a', 997 gets 'j' (997 % 26 is 9), 1994 gets 's'.
    for (std::size_t i = 0; i < body.size(); i += 997) {
        body[i] = static_cast<char>('a' + i % 26);
    }
    send_mail({"big", body}, kSettings);

    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(read_file(recorded[0].directory / "stdout_status"), "0\n");
    EXPECT_EQ(read_file(recorded[0].directory / "stderr_status"), "0\n");
    // Compared inside EXPECT_TRUE so that a failure prints the size and not two texts of a
    // megabyte.
    EXPECT_TRUE(recorded[0].input == body + "\n") << "input of " << recorded[0].input.size();
    EXPECT_THAT(log(), IsEmpty());
}

TEST_F(MailerTest, CommandThatStopsReadingEarlyIsJudgedByItsStatus) {
    const fs::path script = bin_ / "mail";
    for (const char* finish : {"exit 0", "exit 7"}) {
        // Written by hand because the usual fake reads all of its input. Closing standard input
        // makes the sender's write of the 1 MiB body fail with a broken pipe, and that alone must
        // not count as a failure: "exit 0" logs nothing, "exit 7" one line.
        std::ofstream(script) << "#!/bin/sh\nexec <&-\n" << finish << "\n";
        fs::permissions(script, fs::perms::owner_all);
        send_mail({"s", std::string(1 << 20, 'x')}, kSettings);
    }
    EXPECT_THAT(
        log(),
        ElementsAre(error_line("Cannot send email through 'mail' utility, return value: Some(7)")));
}

TEST_F(MailerTest, FailureIsFollowedByWhatTheCommandWroteToStandardError) {
    const std::string failed = "Cannot send email through 'mail' utility, return value: ";
    // 6025 bytes in all: 1023 of 'a', the two bytes C3 A9, then 5000 of 'b'. Byte 1024 is
    // therefore C3, the last one that is kept.
    const std::string long_error = std::string(1023, 'a') + "\u00e9" + std::string(5000, 'b');
    std::ofstream(root_ / "long_error") << long_error;
    // The second line appears only if the command failed and its standard error holds more than
    // line ends. Those at the end are dropped: the "\r\n\n" of the printf case is not in the
    // expected text.
    const struct {
        std::string finish;
        std::vector<LogLine> expected;
    } cases[] = {
        {"echo 'send-mail: Permission denied' >&2; exit 1",
         {error_line(failed + "Some(1)"),
          error_line(R"(mail said: "send-mail: Permission denied")")}},
        // Made one line and quoted, so that the command cannot forge or break a log line.
        {R"(printf 'a\n\n b\t"c"\033[31m\r\n\n' >&2; exit 2)",
         {error_line(failed + "Some(2)"), error_line(R"(mail said: "a\n\n b\t\"c\"\u{1b}[31m")")}},
        // The first KiB only: the line cuts through the two bytes of the e with acute accent.
        {"cat \"" + (root_ / "long_error").string() + "\" >&2; exit 3",
         {error_line(failed + "Some(3)"),
          error_line("mail said: \"" + std::string(1023, 'a') + "\\x{c3}\" (cut at 1024 bytes)")}},
        {"echo 'killed' >&2; kill -KILL $$",
         {error_line(failed + "None"), error_line(R"(mail said: "killed")")}},
        {"exit 4", {error_line(failed + "Some(4)")}},
        {"printf '\\n\\n' >&2; exit 5", {error_line(failed + "Some(5)")}},
        {"echo 'queued, with a warning' >&2; exit 0", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lines_of_one_run(c.finish), c.expected) << c.finish;
    }
    EXPECT_EQ(calls().size(), std::size(cases));
}

// The next notification must not wait for a `mail` that never ends.
TEST_F(MailerTest, CommandThatOverrunsItsTimeIsKilledAndTheNextIsSent) {
    MailSettings settings = kSettings;
    settings.time_limit = std::chrono::seconds(1);
    const struct {
        const char* before_input;
        const char* finish;
        std::size_t body_size;
    } cases[] = {
        {"", "exec sleep 30", 10},
        // Never reads, so the body fills the pipe and writing it blocks.
        {"exec sleep 30", "", 1 << 20},
        // Its sleep left the process group, so it outlives the kill and keeps the output pipes
        // open.
        {"setsid sleep 30 & echo $! > \"$d/helper\"; wait", "", 10},
    };
    for (const auto& c : cases) {
        install_fake_mail(c.before_input, c.finish);
        const std::size_t before = log().size();
        const auto start = std::chrono::steady_clock::now();
        send_mail({"hangs", std::string(c.body_size, 'x')}, settings);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // The lower bound shows that the command got its full second. The upper one is half of the
        // 30-second sleep, so a sender that waited for the sleep or for its open pipes to end
        // would miss it.
        EXPECT_GE(elapsed, settings.time_limit) << c.before_input << c.finish;
        EXPECT_LT(elapsed, std::chrono::seconds(15)) << c.before_input << c.finish;
        const auto lines = log();
        EXPECT_THAT(
            std::vector<LogLine>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
            ElementsAre(error_line("Cannot send email through 'mail' utility, return value: None"),
                        error_line("'mail' was still running after 1 s and has been killed")))
            << c.before_input << c.finish;
    }

    install_fake_mail("", "exit 0");
    send_mail({"next", "b"}, settings);
    const auto recorded = calls();
    // The killed runs count too, since the script records itself before it hangs: three of them
    // and the one that went through.
    ASSERT_EQ(recorded.size(), std::size(cases) + 1);
    EXPECT_THAT(recorded.back().arguments, ElementsAre("-s", "next", ::testing::_, ::testing::_));
}

// True once the process has ended (gone, or a zombie its new parent has not reaped yet).
bool process_ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The line has the form "123 (sleep) Z 1 ...". The name in parentheses may itself contain a
    // parenthesis, so the last one is searched for; the state stands two places after it. A
    // process that is gone gives an empty text and so no parenthesis.
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || stat.substr(paren + 2, 1) == "Z";
}

// Polls every 10 ms, since only a parent can wait for a process and this one was started by the
// fake `mail`. False means the limit passed first.
bool wait_until_ended(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!process_ended(pid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// What `mail` started itself (a queue runner, a stuck sendmail) ends with it at the time limit.
TEST_F(MailerTest, ChildrenOfACommandKilledAtTheLimitAreKilledToo) {
    MailSettings settings = kSettings;
    settings.time_limit = std::chrono::seconds(1);
    // The sleep stays in the process group of `mail`, and its id is recorded so that it can be
    // watched and, if it survives, ended in TearDown.
    install_fake_mail("sleep 30 & echo $! > \"$d/helper\"; wait", "");
    send_mail({"hangs", "b"}, settings);

    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 1u);
    const pid_t grandchild = std::stoi(read_file(recorded[0].directory / "helper"));
    // At most about 11 seconds have passed by then, well under the sleep's 30, so an end within
    // this time cannot be its natural one.
    EXPECT_TRUE(wait_until_ended(grandchild, std::chrono::seconds(10)))
        << "the grandchild " << grandchild << " outlived the killed `mail`";
    EXPECT_THAT(
        log(),
        ElementsAre(error_line("Cannot send email through 'mail' utility, return value: None"),
                    error_line("'mail' was still running after 1 s and has been killed")));
}

// A `mail` that leaves a helper in the background, holding its output open, has still ended.
TEST_F(MailerTest, HelperLeftRunningByTheCommandIsNotWaitedFor) {
    MailSettings settings = kSettings;
    settings.time_limit = std::chrono::seconds(5);
    // The helper inherits the output pipes and holds them for 30 seconds. A sender that read until
    // end of file would run into the limit of 5 seconds and log a kill; neither may happen.
    install_fake_mail("", "sleep 30 & echo $! > \"$d/helper\"; exit 0");
    const auto start = std::chrono::steady_clock::now();
    send_mail({"s", "b"}, settings);
    EXPECT_LT(std::chrono::steady_clock::now() - start, settings.time_limit);
    EXPECT_THAT(log(), IsEmpty());
}

// A mail command that fails under a stream of mails: the failure lines are held to their limit,
// and the count of what was left out reaches the log with the next line and when mail works again.
TEST_F(MailerTest, TheSendersFailureLinesKeepToTheirLimitAndCountWhatTheyLeaveOut) {
    testing::FakeClock time;
    auto failure_log = std::make_shared<MailFailureLog>();
    // With the fake clock the window moves only when the test advances it, however long the real
    // runs take.
    failure_log->clock = time.clock();
    install_fake_mail("", "echo 'no MTA' >&2; exit 1");
    const MailSender send = mail_sender(kSettings, failure_log);
    const Mail mail{"s", "b", {}};
    // All sends fail, but only as many as the window allows are logged, each with the command's
    // error text. The last 2 are counted and leave neither line.
    for (unsigned i = 0; i < failure_lines_per_window + 2; ++i) {
        EXPECT_FALSE(send(mail));
    }
    const LogLine failed =
        error_line("Cannot send email through 'mail' utility, return value: Some(1)");
    const LogLine said = error_line("mail said: \"no MTA\"");
    std::vector<LogLine> expected;
    for (unsigned i = 0; i < failure_lines_per_window; ++i) {
        expected.insert(expected.end(), {failed, said});
    }
    EXPECT_EQ(log(), expected);

    // The first failure of the new window is logged again and carries the 2 that were left out.
    time.advance(failure_line_window);
    EXPECT_FALSE(send(mail));
    expected.insert(expected.end(),
                    {error_line("Cannot send email through 'mail' utility, return value: Some(1) "
                                "(2 more since)"),
                     said});
    EXPECT_EQ(log(), expected);

    // One place in this window is already used, so one fewer than the limit is logged here and the
    // last failure is left out. That is the 1 in the line written at the next success.
    for (unsigned i = 0; i < failure_lines_per_window; ++i) {
        send(mail);
    }
    install_fake_mail("", "exit 0");
    EXPECT_TRUE(send(mail));
    // The second success adds no line, because the count was handed out with the first.
    EXPECT_TRUE(send(mail));
    // Two lines for each failure logged since the last comparison, plus the single line about mail
    // working again.
    ASSERT_EQ(log().size(), expected.size() + 2 * (failure_lines_per_window - 1) + 1);
    EXPECT_EQ(log().back(), (LogLine{spdlog::level::info,
                                     "'mail' took a mail again; failures not logged since "
                                     "the last failure line: 1"}));
    // Limit + 2 failures, then 1, then as many as the limit, then 2 successes: twice the limit
    // plus 5. Lines are left out, but no mail is skipped.
    EXPECT_EQ(calls().size(), 2 * failure_lines_per_window + 5);
}

TEST_F(MailerTest, NotifierSendsEachNotificationInOrderAndStopsWithTheLastSender) {
    install_fake_mail("", "exit 0");
    auto channel = make_channel<Notification>();
    Sender<Notification> sender = std::move(channel.first);
    const std::vector<Notification> sent{
        {"ACU dcu-1 is DOWN", "ACU dcu-1 is DOWN"},
        {"ACU dcu-2 is DOWN", "ACU dcu-2 is DOWN"},
        {"DCU dcu-1 is UP", "DCU dcu-1 is UP"},
    };
    // All are queued before the notifier starts, so it must empty the channel even though the last
    // sender goes away early.
    for (const auto& notification : sent) {
        ASSERT_TRUE(sender.send(notification));
    }

    // The task owns the receiver, and the lambda is mutable so that it can move the receiver on
    // into run_notifier.
    std::packaged_task<void()> task([receiver = std::move(channel.second)]() mutable {
        run_notifier(std::move(receiver), MailSettings{{"ops@example.org"}, "f"});
    });
    // The future has to be taken before the task is moved into the thread.
    std::future<void> finished = task.get_future();
    // The block below moves the sender into a local that dies at once; that closes the channel and
    // is the notifier's only signal to stop.
    std::thread notifier(std::move(task));
    { const auto dropped = std::move(sender); }
    const bool returned = finished.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!returned) {
        // Destroying a thread that is still joinable would end the whole test program, and joining
        // it could hang for good.
        notifier.detach();
        FAIL() << "run_notifier did not return after the last sender was destroyed";
    }
    notifier.join();

    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), sent.size());
    // Runs are numbered in the order they started, so equal positions show that the order was
    // kept.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_THAT(recorded[i].arguments,
                    ElementsAre("-s", sent[i].subject, "-aFrom:f", "ops@example.org"));
        EXPECT_EQ(recorded[i].input, sent[i].body + "\n");
    }
    EXPECT_THAT(log(), IsEmpty());
}

}  // namespace
}  // namespace ostiar
