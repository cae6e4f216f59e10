/*
 * Runs a configuration reload from end to end, with lambdas in place of the real steps, then
 * checks the log, the registry, the policy, the recorded calls and the ledger. A reload that works
 * must carry the file's contents into them; one that fails must leave the running state alone and
 * count one failure. Other tests call the comparison of running and fresh settings directly: it
 * names each setting that only a restart can change and puts the running value back into the fresh
 * configuration. Tests set the fixture's file or hooks first and call reload() after that.
 */
#include "app/reload.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "access/load_policy.hpp"
#include "core/startup_error.hpp"
#include "fake_clock.hpp"
#include "log_capture.hpp"

namespace ostiar {
namespace {

using namespace ostiar::app;
using namespace ostiar::core;
using namespace ostiar::dcu;
using namespace std::chrono_literals;

SystemConfig config_with(std::vector<DcuConfig> dcus, std::vector<std::string> cards) {
    SystemConfig config;
    config.server = {"127.0.0.1", 8443, 3, true};
    config.global.dcu = {5, 90};
    config.global.cards.granted = std::move(cards);
    config.dcu_list = std::move(dcus);
    return config;
}

// A context stands for the TLS files; the steps only pass it on.
SslContextPtr some_context() {
    return SslContextPtr(SSL_CTX_new(TLS_method()));
}

// The running side has DCUs a and b and cards card-1 and card-2; file has only a and card-1. A
// plain reload() therefore removes one DCU and one card. Members are initialised in the order
// declared, so fake must stay ahead of clock, running and ledger, which read it.
struct Fixture {
    testing::FakeClock fake;
    Clock clock = fake.clock();
    SystemConfig file = config_with({{"a", std::nullopt}}, {"card-1"});
    // Copies file when called, not now, so a test can still edit f.file before reload(). The
    // captured this also means that a Fixture must not be copied: the copy's load would read the
    // first one's file.
    std::function<SystemConfig()> load = [this] { return file; };
    std::function<SslContextPtr()> tls = some_context;
    // Empty: the granted list alone, as without access.toml.
    std::function<std::variant<access::LoadedPolicy, access::PolicyProblem>(const SystemConfig&)>
        policy;
    std::vector<SSL_CTX*> installed;
    std::vector<SystemConfig> notified;
    std::vector<bool> refusal_logging;
    std::vector<std::string> told;
    // The 2 is the number of revoked entries before a reload; count_revoked below gives 3, hence
    // the (+1) in the log line.
    RunningConfiguration running{config_with({{"a", std::nullopt}, {"b", 2}}, {"card-1", "card-2"}),
                                 2, fake.utc_now};
    std::shared_ptr<SharedRegistry> shared;
    ReloadLedger ledger{fake.utc_now};

    Fixture() {
        auto [sender, receiver] = make_channel<Notification>();
        shared = std::make_shared<SharedRegistry>(
            get_dcu_config(running.config, clock), std::move(sender),
            master_only_snapshot(std::vector<std::string>{"card-1", "card-2"}),
            std::vector<std::string>{"a", "b"});
        // Brings a up before the reload, so that a test can see whether its state survives.
        record_heartbeat(shared->registry.at("a"), clock);
    }

    // The steps are built at each call, so whatever a test has put into load, tls or policy by
    // then is used. An empty policy goes on as an empty load_policy. The lambdas point into this
    // Fixture and the clock is passed by address, so the steps must not be kept beyond the
    // Fixture's life.
    ReloadResult reload() {
        ReloadSteps steps{
            .load_config = [this] { return load(); },
            .build_tls = [this](std::vector<std::string>*) { return tls(); },
            .count_revoked = [](const SslContextPtr&) { return std::size_t{3}; },
            .load_policy = policy,
            .replace_tls = [this](SslContextPtr context) { installed.push_back(context.get()); },
            .apply_notifier = [this](const SystemConfig& config) { notified.push_back(config); },
            .log_refused_handshakes = [this](bool on) { refusal_logging.push_back(on); },
            .reloading = [this] { told.push_back("RELOADING"); },
            .ready = [this] { told.push_back("READY"); },
            .clock = &clock,
        };
        return reload_configuration(running, *shared, steps, ledger);
    }
};

TEST(Reload, AppliesEverythingAndSaysWhatChanged) {
    Fixture f;
    f.file.server.log_refused_handshakes = true;
    testing::LogCapture log;
    // Moves now away from the load time set at construction; otherwise the checks that loaded
    // equals utc_now would pass even if the reload never wrote it.
    f.fake.advance(1h);

    EXPECT_EQ(f.reload(), ReloadResult::applied);

    // From {a, b} to {a} is 0 added and 1 removed; from two cards to card-1 is +0 and minus 1,
    // with U+2212 as the minus sign; 3 revoked entries against 2 is +1. Without an access file the
    // line ends there.
    EXPECT_EQ(log.take(),
              (std::vector<testing::LogLine>{testing::info(
                  "Configuration reloaded: 1 DCUs (0 added, 1 removed, 0 changed), 1 granted "
                  "cards (+0 \u22121), revocation list 3 entries (+1)")}));
    // The only heartbeat came before the reload, so Up can only have been carried over.
    EXPECT_EQ(f.shared->registry.at("a").dcu_status, OnlineStatus::Up) << "kept its state";
    EXPECT_FALSE(f.shared->registry.contains("b"));
    EXPECT_EQ(f.shared->policy->master_cards, access::TextSet{"card-1"});
    EXPECT_FALSE(f.shared->policy->has_access_file);
    EXPECT_EQ(f.installed.size(), 1u);
    ASSERT_EQ(f.notified.size(), 1u);
    EXPECT_EQ(f.notified[0].global.cards.granted, f.file.global.cards.granted);
    EXPECT_EQ(f.refusal_logging, std::vector<bool>{true}) << "takes effect without a restart";
    EXPECT_EQ(f.told, (std::vector<std::string>{"RELOADING", "READY"}));
    EXPECT_EQ(f.running.loaded, f.fake.utc_now);
    EXPECT_EQ(f.running.revoked, 3u);
    const ReloadRecord record = f.ledger.read();
    EXPECT_EQ(record.applied, 1u);
    EXPECT_EQ(record.loaded, f.fake.utc_now);
}

// The diagnostic of what `attempt` throws.
std::string thrown_text(const std::function<void()>& attempt) {
    try {
        attempt();
    } catch (const std::exception& error) {
        return error.what();
    }
    ADD_FAILURE() << "nothing thrown";
    return {};
}

struct FailureCase {
    std::string name;
    // Breaks one file; returns the line start-up would print for it.
    std::function<std::string(Fixture&)> break_it;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages,
// so it must stay in FailureCase's namespace.
void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class ReloadFailure : public ::testing::TestWithParam<FailureCase> {};

// Start-up's wording: what() alone, "Error: " before a StartupError's.
TEST_P(ReloadFailure, ChangesNothingAndSaysWhyAsStartUpWould) {
    Fixture f;
    const std::string expected = GetParam().break_it(f);
    ASSERT_FALSE(expected.empty());
    const UtcTime loaded = f.running.loaded;
    const DcuRegistry registry_before = f.shared->registry;
    const access::PolicySnapshot policy_before = f.shared->policy;
    testing::LogCapture log;
    // After this hour a message or ledger that took the present time for the load time would
    // differ from loaded.
    f.fake.advance(1h);

    EXPECT_EQ(f.reload(), ReloadResult::failed);

    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], testing::error(expected));
    EXPECT_EQ(lines[1], testing::error("Reload failed; still running with the configuration "
                                       "loaded at " +
                                       local_time_text(loaded)));
    EXPECT_EQ(f.shared->registry.size(), registry_before.size());
    EXPECT_EQ(f.shared->policy, policy_before);
    EXPECT_TRUE(f.installed.empty());
    EXPECT_TRUE(f.notified.empty());
    EXPECT_TRUE(f.refusal_logging.empty());
    // READY must follow RELOADING after a failure too: the old configuration is still the running
    // one.
    EXPECT_EQ(f.told, (std::vector<std::string>{"RELOADING", "READY"}));
    EXPECT_EQ(f.running.loaded, loaded);
    EXPECT_EQ(f.ledger.read().failed, 1u);
    EXPECT_EQ(f.ledger.read().loaded, loaded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReloadFailure,
    ::testing::Values(
        FailureCase{"configuration",
                    [](Fixture& f) {
                        // The rest of the configuration is lacking, so parsing throws, once here
                        // for the expected text and once in the reload. The view points into a
                        // literal, so load can keep it after this function has returned.
                        constexpr std::string_view text = "[server]\nip = '127.0.0.1'\n";
                        f.load = [text] { return parse_config(text); };
                        return thrown_text([text] { parse_config(text); });
                    }},
        FailureCase{"address",
                    [](Fixture& f) {
                        // A name is not an address. The hook hands this file over without parsing,
                        // so the reload itself has to read the address to fail, and must do so
                        // before it changes anything.
                        f.file.server.ip = "localhost";
                        return thrown_text([&f] { (void)f.file.get_server_ip(); });
                    }},
        FailureCase{"fatal TLS file",
                    [](Fixture& f) {
                        // This case and the next fail in the same step; only the exception's type
                        // decides whether "Error: " is put in front.
                        f.tls = []() -> SslContextPtr { throw FatalError("key.pem: bad"); };
                        return std::string("key.pem: bad");
                    }},
        FailureCase{"returned TLS file",
                    [](Fixture& f) {
                        f.tls = []() -> SslContextPtr { throw StartupError("ca/ca.crt: gone"); };
                        return std::string("Error: ca/ca.crt: gone");
                    }},
        FailureCase{"access file",
                    [](Fixture& f) {
                        // This problem is returned in the variant and not thrown; file, line and
                        // reason are joined into one text that starts with cards.csv:7.
                        f.policy = [](const SystemConfig&) {
                            return std::variant<access::LoadedPolicy, access::PolicyProblem>(
                                access::PolicyProblem{"cards.csv", 7, "unknown group 'x'"});
                        };
                        return std::string("cards.csv:7: unknown group 'x'");
                    }}),
    [](const ::testing::TestParamInfo<FailureCase>& param_info) {
        // GoogleTest takes only letters, digits and underscores in such names: "fatal TLS file"
        // becomes fatal_TLS_file. The cast matters because isalnum is undefined for negative char
        // values.
        std::string name;
        for (char ch : param_info.param.name) {
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return name;
    });

// The policy is read for the configuration being loaded, swapped in whole, its warnings logged,
// and the reload line tells what it holds.
TEST(Reload, TakesTheAccessPolicyOfTheNewConfiguration) {
    Fixture f;
    f.file = config_with({{"a", std::nullopt}, {"c", std::nullopt}}, {"card-9"});
    std::vector<std::string> masters_seen;
    std::vector<std::string> dcus_seen;
    // Notes what the step was given, so that the test can tell the new configuration from the
    // running one, and parses with those same lists. Door 'gone' is in neither configuration and
    // stands on the second line of the text, hence access.toml:2.
    f.policy = [&](const SystemConfig& config) {
        masters_seen = config.global.cards.granted;
        dcus_seen = configuration_order(config);
        const std::string cards =
            "card_uid,holder,groups,valid_from,valid_until,state\n"
            "ANN,Ann,staff,,,active\n"
            "BOB,Bob,staff,,,blocked\n";
        return access::parse_policy("[groups.staff]\ndoors = ['a', 'gone']\nschedule = 'always'\n",
                                    &cards, config.global.cards.granted, dcus_seen);
    };
    testing::LogCapture log;

    EXPECT_EQ(f.reload(), ReloadResult::applied);

    EXPECT_EQ(masters_seen, std::vector<std::string>{"card-9"});
    EXPECT_EQ(dcus_seen, (std::vector<std::string>{"a", "c"}));
    // From {a, b} to {a, c} is 1 added and 1 removed; card-9 in place of card-1 and card-2 is +1
    // and minus 2. BOB is blocked but still counts among the 2 cards.
    EXPECT_EQ(
        log.take(),
        (std::vector<testing::LogLine>{
            {spdlog::level::warn, "access.toml:2: groups.staff: door 'gone' is not in dcu_list"},
            testing::info("Configuration reloaded: 2 DCUs (1 added, 1 removed, 0 changed), "
                          "1 granted cards (+1 \u22122), revocation list 3 entries (+1), "
                          "access policy 2 cards in 1 groups")}));
    ASSERT_TRUE(f.shared->policy->has_access_file);
    EXPECT_EQ(f.shared->policy->cards.size(), 2u);
    EXPECT_EQ(f.shared->policy->master_cards, access::TextSet{"card-9"});
}

// The TCP listener for /metrics is bound at start: a reload names every change of it and keeps
// the running [status] table, whichever of its keys changed.
struct StatusChange {
    const char* name;
    std::optional<StatusConfig> running;
    std::optional<StatusConfig> fresh;
    std::vector<std::string> warnings;
};

class RestartOnlyStatus : public ::testing::TestWithParam<StatusChange> {};

TEST_P(RestartOnlyStatus, WarnsForEachChangedKeyAndKeepsTheRunningTable) {
    const StatusChange& change = GetParam();
    SystemConfig running = config_with({}, {});
    running.status = change.running;
    SystemConfig fresh = running;
    fresh.status = change.fresh;

    EXPECT_EQ(keep_restart_only_settings(running, fresh), change.warnings);
    ASSERT_EQ(fresh.status.has_value(), running.status.has_value());
    if (running.status) {
        EXPECT_EQ(fresh.status->socket, running.status->socket);
        EXPECT_EQ(fresh.status->metrics_listen, running.status->metrics_listen);
    }
}

const SocketAddressV4 metrics_address{{127, 0, 0, 1}, 9464};
const SocketAddressV4 other_address{{127, 0, 0, 2}, 9464};

// The expected wording in one place; callers pass "none" for a missing table or listener.
std::string restart_warning(std::string_view key, std::string_view now, std::string_view wanted) {
    return fmt::format("{} needs a restart to change: still {}, the configuration now says {}", key,
                       now, wanted);
}

// A missing table counts as each of its keys being none: TableRemoved gives two warnings, for the
// socket and the listener, in that order. Moved differs in the address alone, the port being the
// same.
INSTANTIATE_TEST_SUITE_P(
    Reload, RestartOnlyStatus,
    ::testing::Values(
        StatusChange{"Unchanged",
                     StatusConfig{"s", metrics_address},
                     StatusConfig{"s", metrics_address},
                     {}},
        StatusChange{"Added",
                     StatusConfig{"s", std::nullopt},
                     StatusConfig{"s", metrics_address},
                     {restart_warning("status.metrics_listen", "none", "127.0.0.1:9464")}},
        StatusChange{
            "Moved",
            StatusConfig{"s", metrics_address},
            StatusConfig{"s", other_address},
            {restart_warning("status.metrics_listen", "127.0.0.1:9464", "127.0.0.2:9464")}},
        StatusChange{"Removed",
                     StatusConfig{"s", metrics_address},
                     StatusConfig{"s", std::nullopt},
                     {restart_warning("status.metrics_listen", "127.0.0.1:9464", "none")}},
        StatusChange{"TableRemoved",
                     StatusConfig{"s", metrics_address},
                     std::nullopt,
                     {restart_warning("status.socket", "s", "none"),
                      restart_warning("status.metrics_listen", "127.0.0.1:9464", "none")}},
        StatusChange{"TableAddedWithListener",
                     std::nullopt,
                     StatusConfig{"s", metrics_address},
                     {restart_warning("status.socket", "none", "s"),
                      restart_warning("status.metrics_listen", "none", "127.0.0.1:9464")}},
        StatusChange{"SocketAndListenerChanged",
                     StatusConfig{"s", std::nullopt},
                     StatusConfig{"t", metrics_address},
                     {restart_warning("status.socket", "s", "t"),
                      restart_warning("status.metrics_listen", "none", "127.0.0.1:9464")}}),
    [](const ::testing::TestParamInfo<StatusChange>& param_info) { return param_info.param.name; });

// Every key that a running service cannot change is named and kept, in the key table's order;
// every other change goes through.
TEST(Reload, KeepsEachRestartOnlySettingAndTakesTheOthers) {
    SystemConfig running = config_with({{"a", std::nullopt}}, {"card-1"});
    running.server.reload_on_sighup = true;
    running.status = StatusConfig{"s", std::nullopt};
    SystemConfig fresh = running;
    fresh.server.ip = "127.0.0.2";
    fresh.server.port = 9443;
    fresh.server.reload_on_sighup = false;
    fresh.global.dcu.heartbeat_timeout = 120;
    fresh.status = StatusConfig{"t", metrics_address};
    fresh.log.level = LogLevel::error;
    // What a reload applies.
    fresh.server.log_refused_handshakes = true;
    // door_timeout shares its table with heartbeat_timeout, yet goes through: the rule is per key,
    // not per table.
    fresh.global.dcu.door_timeout = 7;
    fresh.global.notification.email = {"ops@example.org"};
    fresh.global.cards.granted = {"card-2"};
    fresh.dcu_list = {{"b", 3}};

    EXPECT_EQ(keep_restart_only_settings(running, fresh),
              (std::vector<std::string>{
                  restart_warning("server.ip", "127.0.0.1", "127.0.0.2"),
                  restart_warning("server.port", "8443", "9443"),
                  restart_warning("server.reload_on_sighup", "true", "false"),
                  restart_warning("global.dcu.heartbeat_timeout", "90", "120"),
                  restart_warning("status.socket", "s", "t"),
                  restart_warning("status.metrics_listen", "none", "127.0.0.1:9464"),
                  restart_warning("log.level", "debug", "error"),
              }));
    EXPECT_EQ(fresh.server.ip, running.server.ip);
    EXPECT_EQ(fresh.server.port, running.server.port);
    EXPECT_TRUE(fresh.server.reload_on_sighup);
    EXPECT_EQ(fresh.global.dcu.heartbeat_timeout, 90);
    ASSERT_TRUE(fresh.status.has_value());
    EXPECT_EQ(fresh.status->socket, "s");
    EXPECT_EQ(fresh.status->metrics_listen, std::nullopt);
    EXPECT_EQ(fresh.log.level, LogLevel::debug);
    EXPECT_TRUE(fresh.server.log_refused_handshakes);
    EXPECT_EQ(fresh.global.dcu.door_timeout, 7);
    EXPECT_EQ(fresh.global.notification.email, std::vector<std::string>{"ops@example.org"});
    EXPECT_EQ(fresh.global.cards.granted, std::vector<std::string>{"card-2"});
    ASSERT_EQ(fresh.dcu_list.size(), 1u);
    EXPECT_EQ(fresh.dcu_list[0].id_string, "b");

    // The first call wrote the running values back, so a second finds nothing to report, though
    // the applied settings still differ.
    EXPECT_EQ(keep_restart_only_settings(running, fresh), std::vector<std::string>{})
        << "what is kept is what runs";
}

}  // namespace
}  // namespace ostiar
