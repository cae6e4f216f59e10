/*
 * Checks how TOML text becomes a SystemConfig and how a bad file is refused. Most tests build
 * their text with document(), which joins five valid pieces, and replace the piece they are about,
 * so a failure points at what was changed. Accepted variants are compared with the record of the
 * plain example; rejected ones must raise a ConfigError that gives the reason and the place. The
 * last tests cover the server address, which is computed from the record on request, and the
 * notification rules with their ranges and defaults.
 */
#include "core/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "repeated_text.hpp"

namespace ostiar {
namespace {

using namespace ostiar::core;

using ::testing::HasSubstr;
using ::testing::Not;

// A complete file in the documented form; cases below replace one piece at a time.
constexpr std::string_view server_table = "[server]\nip = '0.0.0.0'\nport = 443\nlog_level = 3\n";
// The password doubles as a marker: RejectedDocument searches each diagnostic for it, so a message
// that quotes this table's secret fails.
constexpr std::string_view smtp_table =
    "[smtp]\nfqdn = ''\nport = 25\nauth_type = ''\nusername = ''\npassword = 'hunter2'\n";
constexpr std::string_view notification_table =
    "[global.notification]\nemail = ['recipient-1', 'recipient-2']\n";
constexpr std::string_view global_dcu_table =
    "[global.dcu]\ndoor_timeout = 5\nheartbeat_timeout = 90\n";
// One entry sets its own door_timeout and the other does not, so both states of the optional field
// are covered.
constexpr std::string_view dcu_entries =
    "[[dcu_list]]\nid_string = 'door-1'\n\n[[dcu_list]]\nid_string = 'door-2'\ndoor_timeout = 10\n";

using testing::repeat;

// The order of the pieces matters. The DCU entries come last, so a bare key appended to the result
// lands in the last of them, and appended settings need a table header of their own. The server
// piece comes first, which lets a case use top-level keys there, before a header opens a table.
// Some diagnostics are checked by line number, so adding a line to a default piece shifts those
// expectations.
std::string document(std::string_view server = server_table, std::string_view smtp = smtp_table,
                     std::string_view notification = notification_table,
                     std::string_view global_dcu = global_dcu_table,
                     std::string_view dcus = dcu_entries) {
    return fmt::format("{}\n{}\n{}\n{}\n{}", server, smtp, notification, global_dcu, dcus);
}

TEST(Config, ReadsTheDocumentedExample) {
    SystemConfig config = parse_config(document());
    EXPECT_EQ(config.server.ip, "0.0.0.0");
    EXPECT_EQ(config.server.port, 443);
    EXPECT_EQ(config.server.log_level, 3);
    EXPECT_EQ(config.smtp.port, 25);
    EXPECT_EQ(config.smtp.password, "hunter2");
    EXPECT_EQ(config.global.notification.email,
              (std::vector<std::string>{"recipient-1", "recipient-2"}));
    // The example sets no sender, so this is the default.
    EXPECT_EQ(config.global.notification.sender, "ostiar@localhost");
    EXPECT_EQ(config.global.dcu.door_timeout, 5);
    EXPECT_EQ(config.global.dcu.heartbeat_timeout, 90);
    EXPECT_TRUE(config.global.cards.granted.empty());
    ASSERT_EQ(config.dcu_list.size(), 2u);
    // A missing door_timeout stays empty in the record; parsing does not fill in the global value
    // of 5.
    EXPECT_EQ(config.dcu_list[0], (DcuConfig{"door-1", std::nullopt}));
    EXPECT_EQ(config.dcu_list[1], (DcuConfig{"door-2", 10}));
    // The status table is optional, and leaving it out leaves the member empty.
    EXPECT_FALSE(config.status);
}

TEST(Config, ReadsTheStatusSocket) {
    SystemConfig config =
        parse_config(document() + "\n[status]\nsocket = '/run/ostiar/status.sock'\n");
    ASSERT_TRUE(config.status);
    EXPECT_EQ(config.status->socket, "/run/ostiar/status.sock");
    // A socket alone is enough; the metrics listener has to be asked for separately.
    EXPECT_FALSE(config.status->metrics_listen);
}

TEST(Config, ReadsTheMetricsListener) {
    // Ports 1 and 65535 are the two ends of the accepted range. Port 0 and 65536 are among the
    // rejected documents.
    const struct {
        std::string_view text;
        SocketAddressV4 address;
    } cases[] = {
        {"127.0.0.1:9464", {{127, 0, 0, 1}, 9464}},
        {"0.0.0.0:1", {{0, 0, 0, 0}, 1}},
        {"192.0.2.7:65535", {{192, 0, 2, 7}, 65535}},
    };
    for (const auto& c : cases) {
        SystemConfig config = parse_config(fmt::format(
            "{}\n[status]\nsocket = '/s'\nmetrics_listen = '{}'\n", document(), c.text));
        // Both levels are optional, so both are tested before the dereference below.
        ASSERT_TRUE(config.status && config.status->metrics_listen) << c.text;
        EXPECT_EQ(*config.status->metrics_listen, c.address) << c.text;
    }
}

// One way of writing the example, with a name that also serves as the test's name and so may hold
// only letters, digits and underscores.
struct Accepted {
    std::string name;
    std::string text;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Accepted& c, std::ostream* out) {
    *out << c.name;
}

class AcceptedNotation : public ::testing::TestWithParam<Accepted> {};

// Every notation must yield the same record as the plain example.
TEST_P(AcceptedNotation, YieldsTheSameRecord) {
    // Parsed afresh from the defaults, so a change to the example needs no change here.
    SystemConfig expected = parse_config(document());
    SystemConfig config = parse_config(GetParam().text);
    EXPECT_EQ(config.server.ip, expected.server.ip);
    EXPECT_EQ(config.server.port, expected.server.port);
    EXPECT_EQ(config.server.log_level, expected.server.log_level);
    EXPECT_EQ(config.smtp.password, expected.smtp.password);
    EXPECT_EQ(config.global.notification.email, expected.global.notification.email);
    EXPECT_EQ(config.global.dcu.door_timeout, expected.global.dcu.door_timeout);
    EXPECT_EQ(config.global.dcu.heartbeat_timeout, expected.global.dcu.heartbeat_timeout);
    EXPECT_EQ(config.dcu_list, expected.dcu_list);
}

// The numbers are the example's in other bases: 0x1bB is 256 + 176 + 11 = 443, 0b11 is 3, 0o5 is 5
// and 9_0 is 90. The inline dcu_list stands before the rest of the document, because after a table
// header TOML would make it a key of that table. Unknown keys are skipped, and since key names are
// case-sensitive, Port next to port is one of them and not a duplicate.
INSTANTIATE_TEST_SUITE_P(
    Config, AcceptedNotation,
    ::testing::Values(
        Accepted{"inline_server",
                 document("server = { ip = \"0.0.0.0\", port = 443, log_level = 3 }")},
        Accepted{"dotted_keys",
                 document("server.ip = '0.0.0.0'\nserver.port = 443\nserver.log_level = 3")},
        Accepted{"hex_octal_binary_underscore",
                 document("[server]\nip = '0.0.0.0'\nport = 0x1bB\nlog_level = 0b11", smtp_table,
                          notification_table,
                          "[global.dcu]\ndoor_timeout = 0o5\nheartbeat_timeout = 9_0")},
        Accepted{
            "inline_dcu_array",
            "dcu_list = [{ id_string = 'door-1' }, { id_string = 'door-2', door_timeout = 10 }]\n" +
                document(server_table, smtp_table, notification_table, global_dcu_table, "")},
        Accepted{
            "global_header_and_any_key_order",
            document("[server]\nlog_level = 3\nport = 443\nip = \"\"\"0.0.0.0\"\"\"", smtp_table,
                     "[global]\nnotification = { email = ['recipient-1', 'recipient-2'] }",
                     "[global.dcu]\nheartbeat_timeout = 90\ndoor_timeout = 5")},
        Accepted{
            "unknown_keys_at_every_level",
            document("[server]\nip = '0.0.0.0'\nport = 443\nlog_level = 3\nPort = 'x'\nextra = [1]",
                     smtp_table, notification_table, global_dcu_table,
                     "[[dcu_list]]\nid_string = 'door-1'\ncolour = 'red'\n[[dcu_list]]\n"
                     "id_string = 'door-2'\ndoor_timeout = 10\n[unknown]\nkey = 1")},
        Accepted{"byte_order_mark", "\xEF\xBB\xBF" + document()},
        // Skipped keys may nest as deep as the limit: [server] is one level, the key 63 more.
        Accepted{"unknown_key_nested_to_the_limit",
                 document(std::string(server_table) + "x" + repeat(".x", 62) + " = 1")}),
    [](const auto& test) { return test.param.name; });

// Takes the highest port and log level, and zero for the timeouts. Two entries with the same id
// are both kept, in file order; parsing neither merges nor refuses them.
TEST(Config, AcceptsTheEdgesOfEveryRange) {
    SystemConfig config = parse_config(document(
        "[server]\nip = '0.0.0.0'\nport = 65535\nlog_level = 255", smtp_table,
        "[global.notification]\nemail = []\nsender = 'door-alarms@example.org'",
        "[global.dcu]\ndoor_timeout = 0\nheartbeat_timeout = 0\n[global.cards]\ngranted = ['04A1', "
        "'DEADBEEF']",
        "[[dcu_list]]\nid_string = 'a'\ndoor_timeout = 0\n[[dcu_list]]\nid_string = 'a'\n"
        "door_timeout = 7"));
    EXPECT_EQ(config.server.port, 65535);
    EXPECT_EQ(config.server.log_level, 255);
    EXPECT_TRUE(config.global.notification.email.empty());
    EXPECT_EQ(config.global.notification.sender, "door-alarms@example.org");
    // Card numbers stay text exactly as written. Read as a number, 04A1 would lose its leading
    // zero.
    EXPECT_EQ(config.global.cards.granted, (std::vector<std::string>{"04A1", "DEADBEEF"}));
    EXPECT_EQ(config.global.dcu.heartbeat_timeout, 0);
    ASSERT_EQ(config.dcu_list.size(), 2u);
    // Zero is a value of its own here and must not be taken for a missing timeout.
    EXPECT_EQ(config.dcu_list[0].door_timeout, 0);
}

// A document that must be refused, with two pieces of the diagnostic, which are looked for
// separately so that the wording between them can change.
struct Rejected {
    std::string name;
    std::string text;
    std::string message;   // must appear in the diagnostic
    std::string location;  // must appear too (key path of the enclosing table or the value)
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Rejected& c, std::ostream* out) {
    *out << c.name;
}

class RejectedDocument : public ::testing::TestWithParam<Rejected> {};

// Each case checks three things: the reason, the place, and that the password from the example is
// not repeated. The last holds for faults in unrelated tables too, and for syntax errors, where a
// parser might otherwise quote the source.
TEST_P(RejectedDocument, NamesTheFaultAndWhereItIs) {
    try {
        parse_config(GetParam().text);
        // FAIL records the failure and returns from the test, so the handler below sees nothing
        // but what parse_config threw.
        FAIL() << "accepted";
    } catch (const ConfigError& error) {
        EXPECT_THAT(error.what(), HasSubstr(GetParam().message));
        EXPECT_THAT(error.what(), HasSubstr(GetParam().location));
        EXPECT_THAT(error.what(), Not(HasSubstr("hunter2")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Config, RejectedDocument,
    ::testing::Values(
        Rejected{"empty_file", "", "missing field `server`", "top-level"},
        Rejected{"only_comments", "# nothing here\n", "missing field `server`", "top-level"},
        Rejected{"first_missing_in_declaration_order", document("[server]\nlog_level = 3"),
                 "missing field `ip`", "`server`"},
        Rejected{"port_missing", document("[server]\nip = '1.2.3.4'\nlog_level = 3"),
                 "missing field `port`", "`server`"},
        Rejected{"case_differs_counts_as_missing",
                 document("[server]\nip = '1.2.3.4'\nPort = 443\nlog_level = 3"),
                 "missing field `port`", "`server`"},
        Rejected{"smtp_required", document(server_table, ""), "missing field `smtp`", "top-level"},
        Rejected{
            "smtp_password_required",
            document(server_table, "[smtp]\nfqdn = ''\nport = 25\nauth_type = ''\nusername = ''"),
            "missing field `password`", "`smtp`"},
        Rejected{"notification_missing", document(server_table, smtp_table, ""),
                 "missing field `notification`", "`global`"},
        Rejected{"email_missing",
                 document(server_table, smtp_table, "[global.notification]\nx = 1"),
                 "missing field `email`", "`global.notification`"},
        Rejected{"heartbeat_timeout_missing",
                 document(server_table, smtp_table, notification_table,
                          "[global.dcu]\ndoor_timeout = 5"),
                 "missing field `heartbeat_timeout`", "`global.dcu`"},
        Rejected{"dcu_list_missing",
                 document(server_table, smtp_table, notification_table, global_dcu_table, ""),
                 "missing field `dcu_list`", "top-level"},
        Rejected{"dcu_without_id",
                 document(server_table, smtp_table, notification_table, global_dcu_table,
                          "[[dcu_list]]\ndoor_timeout = 3"),
                 "missing field `id_string`", "`dcu_list[0]`"},
        Rejected{"dcu_list_as_single_table",
                 document(server_table, smtp_table, notification_table, global_dcu_table,
                          "[dcu_list]\nid_string = 'door-1'"),
                 "invalid type: a table, expected an array", "`dcu_list`"},
        Rejected{
            "port_too_large", document("[server]\nip = '1.2.3.4'\nport = 65536\nlog_level = 3"),
            "invalid value: integer `65536`, expected an integer from 0 to 65535", "`server.port`"},
        Rejected{"port_negative", document("[server]\nip = '1.2.3.4'\nport = -1\nlog_level = 3"),
                 "invalid value: integer `-1`", "`server.port`"},
        Rejected{"whole_float_is_not_an_integer",
                 document("[server]\nip = '1.2.3.4'\nport = 443.0\nlog_level = 3"),
                 "invalid type: floating point `443.0`", "`server.port`"},
        Rejected{"boolean_for_integer",
                 document("[server]\nip = '1.2.3.4'\nport = true\nlog_level = 3"),
                 "invalid type: boolean `true`", "`server.port`"},
        Rejected{"string_for_integer",
                 document("[server]\nip = '1.2.3.4'\nport = '443'\nlog_level = 3"),
                 "invalid type: string \"443\", expected an integer", "`server.port`"},
        Rejected{"log_level_256", document("[server]\nip = '1.2.3.4'\nport = 1\nlog_level = 256"),
                 "invalid value: integer `256`, expected an integer from 0 to 255",
                 "`server.log_level`"},
        Rejected{"table_for_string", document("[server]\nip = { a = 1 }\nport = 1\nlog_level = 1"),
                 "invalid type: a table, expected a string", "`server.ip`"},
        Rejected{"door_timeout_of_a_dcu_out_of_range",
                 document(server_table, smtp_table, notification_table, global_dcu_table,
                          "[[dcu_list]]\nid_string = 'x'\ndoor_timeout = 70000"),
                 "invalid value: integer `70000`", "`dcu_list[0].door_timeout`"},
        Rejected{"email_element_not_a_string",
                 document(server_table, smtp_table, "[global.notification]\nemail = ['a', 2]"),
                 "invalid type: integer `2`, expected a string", "`global.notification.email[1]`"},
        Rejected{"granted_not_strings",
                 document(server_table, smtp_table, notification_table,
                          "[global.dcu]\ndoor_timeout = 5\nheartbeat_timeout = 90\n[global.cards]\n"
                          "granted = 'DEADBEEF'"),
                 "invalid type: string \"DEADBEEF\", expected an array", "`global.cards.granted`"},
        Rejected{"status_without_socket", document() + "\n[status]\nsock = '/x'\n",
                 "missing field `socket`", "`status`"},
        Rejected{"status_socket_not_a_string", document() + "\n[status]\nsocket = 1\n",
                 "invalid type: integer `1`, expected a string", "`status.socket`"},
        Rejected{"metrics_listen_without_port",
                 document() + "\n[status]\nsocket = '/s'\nmetrics_listen = '127.0.0.1'\n",
                 "invalid value: string \"127.0.0.1\", expected an IPv4 address",
                 "`status.metrics_listen`"},
        Rejected{"metrics_listen_port_zero",
                 document() + "\n[status]\nsocket = '/s'\nmetrics_listen = '127.0.0.1:0'\n",
                 "invalid value: string \"127.0.0.1:0\"", "`status.metrics_listen`"},
        Rejected{"metrics_listen_port_too_large",
                 document() + "\n[status]\nsocket = '/s'\nmetrics_listen = '127.0.0.1:65536'\n",
                 "invalid value: string \"127.0.0.1:65536\"", "`status.metrics_listen`"},
        Rejected{"metrics_listen_host_name",
                 document() + "\n[status]\nsocket = '/s'\nmetrics_listen = 'localhost:9464'\n",
                 "invalid value: string \"localhost:9464\"", "`status.metrics_listen`"},
        Rejected{"metrics_listen_ipv6",
                 document() + "\n[status]\nsocket = '/s'\nmetrics_listen = '[::1]:9464'\n",
                 "invalid value: string \"[::1]:9464\"", "`status.metrics_listen`"},
        Rejected{"metrics_listen_trailing_space",
                 document() + "\n[status]\nsocket = '/s'\nmetrics_listen = '127.0.0.1:9464 '\n",
                 "invalid value: string \"127.0.0.1:9464 \"", "`status.metrics_listen`"},
        Rejected{"metrics_listen_not_a_string",
                 document() + "\n[status]\nsocket = '/s'\nmetrics_listen = 9464\n",
                 "invalid type: integer `9464`, expected an IPv4 address",
                 "`status.metrics_listen`"},
        Rejected{"duplicate_key",
                 document("[server]\nip = '1.2.3.4'\nport = 1\nport = 2\nlog_level = 1"),
                 "duplicate field `port`", "line 4"},
        Rejected{"table_defined_twice", document() + "\n[server]\nip = '1.2.3.4'\n",
                 "TOML parse error", "line"},
        Rejected{"syntax_error", document() + "\nthis is not toml\n", "TOML parse error", "line"},
        Rejected{"not_utf8", document() + "\n# \xFF\xFE\n", "stream did not contain valid UTF-8",
                 ""},
        // Deeper than the reader's stack allows: refused before it parses, with no crash. The
        // last [[dcu_list]] element is two levels down already.
        Rejected{"dotted_key_nested_40000_deep", document() + "a" + repeat(".a", 40'000) + " = 1\n",
                 "nested more than 64 levels deep", "line 26, column 125"},
        Rejected{"header_nested_40000_deep", "[a" + repeat(".a", 40'000) + "]\n" + document(),
                 "nested more than 64 levels deep", "line 1, column 130"},
        Rejected{"unknown_key_one_level_beyond_the_limit",
                 document(std::string(server_table) + "x" + repeat(".x", 62) + " = [1]"),
                 "nested more than 64 levels deep", "line 5"},
        Rejected{
            "password_of_wrong_type_is_not_repeated",
            document(
                server_table,
                "[smtp]\nfqdn = ''\nport = 25\nauth_type = ''\nusername = ''\npassword = 4242"),
            "invalid type: an integer, expected a string", "`smtp.password`"}),
    [](const auto& test) { return test.param.name; });

// Other fields quote the offending value, as in integer `65536`. For the password the message may
// name the type found but not the value, since a mistyped password is still a secret.
TEST(Config, WrongTypedPasswordNeverShowsItsValue) {
    try {
        parse_config(document(server_table,
                              "[smtp]\nfqdn = ''\nport = 25\nauth_type = ''\nusername = ''\n"
                              "password = 987654321"));
        FAIL() << "accepted";
    } catch (const ConfigError& error) {
        EXPECT_THAT(error.what(), Not(HasSubstr("987654321")));
    }
}

TEST(Config, MissingFileNamesTheOsError) {
    try {
        load_config_from_path("no-such-dir/ostiar_conf.toml");
        FAIL() << "accepted";
    } catch (const ConfigError& error) {
        // Error 2 is ENOENT. The system's own text must reach the message, so that a missing file
        // can be told from an unreadable one.
        EXPECT_THAT(error.what(), HasSubstr("No such file or directory (os error 2"));
    }
}

TEST(Config, LoadsFromAFile) {
    auto path = std::filesystem::temp_directory_path() / "ostiar_config_test.toml";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before it is loaded.
    std::ofstream(path) << document();
    EXPECT_EQ(load_config_from_path(path).dcu_list.size(), 2u);
    std::filesystem::remove(path);
}

// A server.ip text with the address and port expected from get_server_ip.
struct ServerIpCase {
    std::string ip;
    std::optional<std::string> address;  // empty when the address must be refused
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ServerIpCase& c, std::ostream* out) {
    *out << c.ip;
}

class ServerIp : public ::testing::TestWithParam<ServerIpCase> {};

// The record is filled in by hand and parse_config is not involved, so the result is that of
// get_server_ip alone.
TEST_P(ServerIp, IsComputedOnlyFromDottedDecimal) {
    SystemConfig config;
    config.server.ip = GetParam().ip;
    config.server.port = 443;
    if (GetParam().address) {
        EXPECT_EQ(config.get_server_ip().to_string(), *GetParam().address);
    } else {
        try {
            config.get_server_ip();
            FAIL() << "accepted";
        } catch (const ConfigError& error) {
            // The diagnostic says the address cannot be parsed without repeating it.
            EXPECT_THAT(error.what(), HasSubstr("invalid socket address syntax"));
        }
    }
}

// A part may have a leading zero and is still decimal: 010 gives 10, where octal would give 8.
// Four digits are refused even when the value is small, as in 0010. Host names, IPv6, a port in
// the text, blanks at either end and a missing, extra or empty part are refused as well, with
// nothing trimmed or looked up.
INSTANTIATE_TEST_SUITE_P(
    Config, ServerIp,
    ::testing::Values(ServerIpCase{"0.0.0.0", "0.0.0.0:443"},
                      ServerIpCase{"127.0.0.1", "127.0.0.1:443"},
                      ServerIpCase{"255.255.255.255", "255.255.255.255:443"},
                      ServerIpCase{"010.0.0.1", "10.0.0.1:443"}, ServerIpCase{"0010.0.0.1", {}},
                      ServerIpCase{"256.0.0.1", {}}, ServerIpCase{"localhost", {}},
                      ServerIpCase{"::1", {}}, ServerIpCase{"0.0.0.0:443", {}},
                      ServerIpCase{"0.0.0.0 ", {}}, ServerIpCase{" 0.0.0.0", {}},
                      ServerIpCase{"1.2.3", {}}, ServerIpCase{"1.2.3.4.5", {}},
                      ServerIpCase{"1..2.3", {}}, ServerIpCase{"", {}}));

TEST(Config, PortZeroPassesThrough) {
    SystemConfig config;
    config.server.ip = "127.0.0.1";
    config.server.port = 0;
    // Unlike the metrics listener, which refuses port 0, the server address takes it unchanged.
    EXPECT_EQ(config.get_server_ip(), (SocketAddressV4{{127, 0, 0, 1}, 0}));
}

}  // namespace
}  // namespace ostiar

namespace ostiar {
namespace {

using namespace ostiar::core;

// Builds a document around the given notification keys. It supplies the required email key itself,
// so a refusal comes from the keys under test and not from a missing field. DCU entries can be
// replaced too, for the per-door notify switch.
std::string with_notification(std::string_view keys, std::string_view dcus = dcu_entries) {
    return document(server_table, smtp_table,
                    fmt::format("[global.notification]\nemail = []\n{}\n", keys), global_dcu_table,
                    dcus);
}

// Zero stands for a rule that is off. Two defaults are not zero or false: a retry waits 60
// seconds, and a door notifies unless its entry says otherwise.
TEST(ConfigNotificationRules, AbsentKeysLeaveEveryRuleOff) {
    const SystemConfig config = parse_config(document());
    const GlobalNotificationConfig& notification = config.global.notification;
    EXPECT_EQ(notification.group_seconds, 0u);
    EXPECT_EQ(notification.flap_changes, 0u);
    EXPECT_EQ(notification.flap_minutes, 0u);
    EXPECT_EQ(notification.startup_seconds, 0u);
    EXPECT_EQ(notification.retry_seconds, 60u);
    EXPECT_TRUE(config.dcu_list[0].notify);
}

// The values all differ from the defaults, so a key that was read but not stored would show.
TEST(ConfigNotificationRules, ReadsEveryKey) {
    const SystemConfig config = parse_config(with_notification(
        "group_seconds = 60\nflap_changes = 6\nflap_minutes = 30\nstartup_seconds = 120\n"
        "retry_seconds = 5",
        "[[dcu_list]]\nid_string = 'door-1'\nnotify = false\n"));
    const GlobalNotificationConfig& notification = config.global.notification;
    EXPECT_EQ(notification.group_seconds, 60u);
    EXPECT_EQ(notification.flap_changes, 6u);
    EXPECT_EQ(notification.flap_minutes, 30u);
    EXPECT_EQ(notification.startup_seconds, 120u);
    EXPECT_EQ(notification.retry_seconds, 5u);
    EXPECT_FALSE(config.dcu_list[0].notify);
}

// Lines for the notification table and a part of the message that must refuse them.
struct BadRule {
    std::string keys;
    std::string message;
};

class RejectedRule : public ::testing::TestWithParam<BadRule> {};

// Only the reason is checked here; the place of a fault is covered by RejectedDocument.
TEST_P(RejectedRule, IsRefusedWithTheReason) {
    try {
        parse_config(with_notification(GetParam().keys));
        FAIL() << "accepted";
    } catch (const ConfigError& error) {
        EXPECT_THAT(error.what(), HasSubstr(GetParam().message));
    }
}

// Each key has its own range, and retry_seconds starts at 1 where the others start at 0. The two
// flap keys are also checked as a pair: flap_changes = 5 alone leaves flap_minutes at its default
// of 0, below the 1 it needs, and one change is too few even with minutes given. In the last case
// the pair is complete, so 2000 minutes can fail only on the range up to 1440.
INSTANTIATE_TEST_SUITE_P(
    Config, RejectedRule,
    ::testing::Values(
        BadRule{"group_seconds = -1",
                "invalid value: integer `-1`, expected an integer from 0 to 3600"},
        BadRule{"group_seconds = 86400", "expected an integer from 0 to 3600"},
        BadRule{"group_seconds = '60'", "invalid type: string \"60\""},
        BadRule{"startup_seconds = 7200", "expected an integer from 0 to 3600"},
        BadRule{"retry_seconds = 0", "expected an integer from 1 to 3600"},
        BadRule{"flap_changes = 5", "flap_changes (2 or more) and flap_minutes (1 or more)"},
        BadRule{"flap_minutes = 5", "flap_changes (2 or more) and flap_minutes (1 or more)"},
        BadRule{"flap_changes = 1\nflap_minutes = 5", "go together"},
        BadRule{"flap_minutes = 2000\nflap_changes = 3", "expected an integer from 0 to 1440"}));

// The integer 0 is not taken as false. A lenient reading would silence a door on a value of the
// wrong type.
TEST(ConfigNotificationRules, NotifyMustBeABoolean) {
    EXPECT_THROW(parse_config(with_notification("", "[[dcu_list]]\nid_string = 'a'\nnotify = 0\n")),
                 ConfigError);
}

}  // namespace
}  // namespace ostiar
