/*
 * Checks the JSON document made from a Mail, the sender that hands it to a command, and the
 * notifier built with remembered door states. The main document test builds entries with
 * hook_change, renders them with hook_style and parses the result, so it compares values and not
 * text layout. The command tests start real processes, while a fake clock gives the sender its
 * time. Outcomes are read from return values, counter differences and captured log lines.
 */
#include "supervision/webhook.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "fake_clock.hpp"
#include "log_capture.hpp"
#include "supervision/entry_merge.hpp"
#include "supervision/webhook_document.hpp"

namespace ostiar {
namespace {

using namespace ostiar::supervision;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const core::UtcTime hook_zero{std::chrono::seconds(1'772'704'800)};  // 2026-03-05 10:00:00 UTC

// Breaks times down with gmtime_r and not in the machine's own zone, so a rendered mail is the
// same wherever the tests run.
MailStyle hook_style() {
    return MailStyle{.detailed = false, .host = "gate", .local = [](core::UtcTime time) {
                         const std::time_t seconds = std::chrono::system_clock::to_time_t(
                             std::chrono::floor<std::chrono::seconds>(time));
                         std::tm tm{};
                         gmtime_r(&seconds, &tm);
                         return tm;
                     }};
}

// Makes an entry whose first and last change are the same one, `second` seconds after hook_zero.
// Only a Down gets a last_heartbeat, 90 s before the change: second 5 gives a change at 10:00:05
// and a heartbeat at 09:58:35.
Entry hook_change(const std::string& id, dcu::ChangeKind kind, int second) {
    Entry entry;
    entry.id = id;
    entry.first.id = id;
    entry.first.kind = kind;
    entry.first.at = hook_zero + std::chrono::seconds(second);
    if (kind == dcu::ChangeKind::Down) {
        entry.first.last_heartbeat = entry.first.at - 90s;
    }
    entry.last = entry.first;
    entry.subject = entry.body = id + (kind == dcu::ChangeKind::Up ? " is UP" : " is DOWN");
    return entry;
}

// The sending time is pinned two minutes after hook_zero, which is where the expected sent_at of
// 10:02:00 comes from.
boost::json::object document_of(const Mail& mail) {
    return boost::json::parse(webhook_document(mail, "gate", hook_zero + 120s)).as_object();
}

TEST(WebhookDocument, TellsEachDcuItsStateNowItsChangesAndWhatCameBefore) {
    Entry door = hook_change("door-1", dcu::ChangeKind::Down, 0);
    Entry flapping = hook_change("door-1", dcu::ChangeKind::Up, 30);
    flapping.kind = MailKind::Flapping;
    flapping.line = "door-1: flapping (3 changes in 5 minutes)";
    // door-1 goes down at second 0 and is told as flapping at second 30. The merge leaves one
    // entry for it: its state now is UP, and the Down must turn up under `earlier`.
    absorb(door, flapping);
    const Mail mail = render_mail(
        std::vector<Entry>{door, hook_change("door-2", dcu::ChangeKind::Down, 5)}, hook_style());
    const boost::json::object document = document_of(mail);
    EXPECT_EQ(document.at("host"), "gate");
    EXPECT_EQ(document.at("kind"), "change");
    EXPECT_EQ(document.at("sent_at"), "2026-03-05T10:02:00Z");
    EXPECT_EQ(document.at("subject"), "1 DCU DOWN, 1 flapping");
    EXPECT_EQ(std::string(document.at("text").as_string()), mail.body);
    const boost::json::array& dcus = document.at("dcus").as_array();
    // door-1 was passed in first, yet door-2 is expected first: the door that is down comes before
    // the flapping one.
    ASSERT_EQ(dcus.size(), 2u);
    const boost::json::object& down = dcus[0].as_object();
    EXPECT_EQ(down.at("id"), "door-2");
    EXPECT_EQ(down.at("told"), "down");
    EXPECT_EQ(down.at("state"), "DOWN");
    EXPECT_EQ(down.at("flapping"), false);
    EXPECT_EQ(down.at("last").at("at"), "2026-03-05T10:00:05Z");
    EXPECT_EQ(down.at("last").at("last_heartbeat"), "2026-03-05T09:58:35Z");
    const boost::json::object& flaps = dcus[1].as_object();
    EXPECT_EQ(flaps.at("id"), "door-1");
    EXPECT_EQ(flaps.at("told"), "flapping");
    EXPECT_EQ(flaps.at("state"), "UP");
    EXPECT_EQ(flaps.at("flapping"), true);
    // The newest change of door-1 is an Up, for which hook_change sets no heartbeat. The key must
    // still be there with null, since `at` throws on a missing key.
    EXPECT_TRUE(flaps.at("last").at("last_heartbeat").is_null());
    const boost::json::array& earlier = flaps.at("earlier").as_array();
    ASSERT_EQ(earlier.size(), 1u);
    EXPECT_EQ(earlier[0].at("kind"), "change");
    EXPECT_EQ(earlier[0].at("first").at("state"), "DOWN");
    EXPECT_EQ(earlier[0].at("first").at("at"), "2026-03-05T10:00:00Z");
}

struct KindCase {
    std::vector<MailKind> kinds;  // MailKind::Change with no DCU: a message
    std::string kind;
};

TEST(WebhookDocument, NamesWhatTheMailIsAboutAsAWhole) {
    // The mixed rows fix which kind wins: a change outranks a reminder, and a start-up outranks a
    // change. The winner stands second in one row and first in the other, so picking by position
    // alone can't pass both.
    const std::vector<KindCase> cases{
        {{MailKind::Change}, "change"},
        {{MailKind::Reminder}, "reminder"},
        {{MailKind::Reminder, MailKind::Change}, "change"},
        {{MailKind::Startup, MailKind::Change}, "startup"},
        {{MailKind::DailySummary}, "daily_summary"},
        {{}, "message"},
    };
    for (const KindCase& c : cases) {
        Mail mail;
        int second = 0;
        for (const MailKind kind : c.kinds) {
            ++second;
            Entry entry =
                hook_change(fmt::format("door-{}", second), dcu::ChangeKind::Down, second);
            entry.kind = kind;
            // An entry of these two kinds belongs to no single DCU here, so the id and the changes
            // that hook_change filled in are wiped again.
            if (kind == MailKind::Startup || kind == MailKind::DailySummary) {
                entry.id.clear();
                entry.first = entry.last = {};
            }
            mail.entries.push_back(entry);
        }
        if (c.kinds.empty()) {
            Entry message;
            message.subject = "a message";
            mail.entries.push_back(message);
        }
        EXPECT_EQ(mail_kind_name(mail), c.kind) << c.kind;
    }
}

class WebhookCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        directory = fs::temp_directory_path() / fmt::format("ostiar-webhook-{}", ::getpid());
        fs::create_directories(directory);
    }
    void TearDown() override { fs::remove_all(directory); }

    std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path directory;
    testing::FakeClock fake;
};

TEST_F(WebhookCommand, GetsTheDocumentOnItsStandardInputAndIsCounted) {
    const fs::path out = directory / "got.json";
    const core::Clock clock = fake.clock();
    // With `sh -c`, the argument after the script becomes $0, so the path reaches the shell as a
    // value and needs no escaping inside the script.
    const MailSender send = webhook_sender(
        {.command = {"sh", "-c", "cat > \"$0\"", out.string()}, .host = "gate"}, clock);
    const Mail mail = render_mail(
        std::vector<Entry>{hook_change("door-1", dcu::ChangeKind::Down, 0)}, hook_style());
    // The counters are not tied to one sender, so the tests compare differences and not absolute
    // numbers.
    const WebhookCounts before = webhook_counts();
    EXPECT_TRUE(send(mail));
    // The expected text is made for the fake clock's present time, so it matches only if the
    // sender stamps sent_at from that clock. One newline follows the document.
    EXPECT_EQ(read(out), webhook_document(mail, "gate", fake.utc_now) + "\n");
    EXPECT_EQ(webhook_counts().sent, before.sent + 1);
    EXPECT_EQ(webhook_counts().failed, before.failed);
}

TEST_F(WebhookCommand, AFailureIsLoggedWithWhatTheCommandSaidAndCounted) {
    testing::LogCapture log;
    const core::Clock clock = fake.clock();
    struct FailureCase {
        std::vector<std::string> command;
        std::vector<testing::LogLine> lines;
    };
    // The first command reads all its input before it fails, so the outcome rests on its exit
    // status and not on a broken pipe. The second never starts, so it has nothing to say and one
    // line is expected.
    const std::vector<FailureCase> cases{
        {{"sh", "-c", "cat > /dev/null; echo 'ntfy: 403 forbidden' >&2; exit 3"},
         {testing::error("webhook command \"sh\" failed: exit status 3"),
          testing::error("webhook command said: \"ntfy: 403 forbidden\"")}},
        {{"ostiar-no-such-webhook-command"},
         {testing::error("webhook command \"ostiar-no-such-webhook-command\" could not be "
                         "started: No such file or directory")}},
    };
    for (const FailureCase& c : cases) {
        const MailSender send = webhook_sender({.command = c.command, .host = "gate"}, clock);
        const WebhookCounts before = webhook_counts();
        EXPECT_FALSE(send(render_mail(
            std::vector<Entry>{hook_change("door-1", dcu::ChangeKind::Up, 0)}, hook_style())));
        EXPECT_EQ(webhook_counts().failed, before.failed + 1);
        EXPECT_EQ(log.take(), c.lines);
        fake.advance(61s);  // out of the failure lines' minute
    }
}

TEST_F(WebhookCommand, AHangingCommandIsKilledAtItsTimeLimit) {
    testing::LogCapture log;
    const core::Clock clock = fake.clock();
    const MailSender send =
        webhook_sender({.command = {"sleep", "30"}, .host = "gate", .time_limit = 200ms}, clock);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(send(render_mail(std::vector<Entry>{hook_change("door-1", dcu::ChangeKind::Up, 0)},
                                  hook_style())));
    // The bound is far above the 200 ms limit, which leaves room for a slow machine, and far below
    // the 30 s sleep, so it holds only if the command was cut short. Real time is measured, as the
    // fake clock stands still here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    const std::vector<testing::LogLine> lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].text,
              "the webhook command was still running after 0.2 s and has been killed");
}

// After a restart with the state file, the webhook's rules know what the mail's know: a door
// that was down stays down for them too (its reminders, the start-up summary).
TEST(WebhookNotifier, StartsFromWhatTheLastRunKnew) {
    const core::SystemConfig config = core::parse_config(
        "[server]\nip = '127.0.0.1'\nport = 8443\nlog_level = 3\n\n"
        "[smtp]\nfqdn = ''\nport = 25\nauth_type = ''\nusername = ''\npassword = ''\n\n"
        "[global.notification]\nemail = []\nwebhook_command = ['true']\n\n"
        "[global.dcu]\ndoor_timeout = 5\nheartbeat_timeout = 90\n\n"
        "[[dcu_list]]\nid_string = 'door-1'\n\n[[dcu_list]]\nid_string = 'door-2'\n");
    auto [feed, receiver] = core::make_channel<dcu::Notification>();
    Notifier mail_notifier(
        std::move(receiver),
        NotificationPolicy(PolicySettings{}, {{"door-1", true}, {"door-2", true}},
                           core::system_clock().monotonic(), hook_style()),
        [](const Mail&) { return true; });
    RememberedDcu down{.id = "door-2",
                       .state = dcu::OnlineStatus::Down,
                       .last_kind = dcu::ChangeKind::Down,
                       .last_at = core::system_clock().utc() - 1h};
    const std::shared_ptr<Notifier> webhook =
        make_webhook_notifier(config, mail_notifier, true, {down});
    ASSERT_TRUE(webhook);
    const std::vector<RememberedDcu> known = webhook->remembered();
    // Only door-2 was handed over as remembered. door-1 must be listed all the same, as NotSeen,
    // and ahead of door-2 as in the configuration.
    ASSERT_EQ(known.size(), 2u);
    EXPECT_EQ(known[0].state, dcu::OnlineStatus::NotSeen);
    EXPECT_EQ(known[1].state, dcu::OnlineStatus::Down);
}

}  // namespace
}  // namespace ostiar
