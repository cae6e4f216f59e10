"""ostiar-check, the check of ostiar's working directory: on a good directory it shows what the
service will use; every fault it refuses is named, with the service's own diagnostic and exit
status where the service itself would not start, which one run of the real service confirms."""

from __future__ import annotations

import os
import pwd
import re
import shutil
import socket
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import pytest

from check_fixtures import (  # noqa: F401  (fixtures are found by name)
    DEFAULT_USER,
    OK_LINE,
    CheckDir,
    check,
    check_bin,
    check_certs,
    check_dir,
    check_output,
    current_user,
    days_from_now,
    intermediate_ca_pem,
    issue_server_between,
    make_check_dir,
    make_crl,
    reissued_ca_pem,
)
from config_file import OMIT, Dcu, Raw, free_port
from pki import IntermediateAuthority, key_to_pem
from service_runner import Workspace

SECRET = "pw-Zq81-never-shown"


def test_good_directory_shows_what_the_service_will_use(check_dir: CheckDir, check) -> None:
    check_dir.write_config(
        door_timeout=7,
        # Listed out of order; an own door_timeout of 0 is kept, not replaced by the global one.
        dcus=[Dcu("door-b"), Dcu("door-a", door_timeout=0), Dcu("door-c", door_timeout=12)],
        granted=["04A1B2C3", "DEADBEEF", "04A1B2C3"],
        email=["ops@example.org", "security@example.org"],
        smtp_password=SECRET,
    )
    result = check(check_dir, "--ca-file", str(check_dir.path / "ca" / "ca.crt"))
    out = check_output(result)
    assert result.returncode == 0, result.describe()
    assert result.stdout.splitlines()[-1].startswith(OK_LINE)
    assert "error:" not in out

    lines = [line.strip() for line in result.stdout.splitlines()]
    assert [line for line in lines if "door timeout" in line] == [
        "'door-a': door timeout 0 s",
        "'door-b': door timeout 7 s",
        "'door-c': door timeout 12 s",
    ]
    assert "DCUs: 3" in lines
    assert "granted cards: 2" in lines  # the service keeps a set of them
    assert "mail recipients: ops@example.org, security@example.org" in lines
    assert "key.pem belongs to the certificate in cert.pem" in lines
    assert any(line.startswith("cert.pem verifies against ") for line in lines)
    assert f"listener: 127.0.0.1:{check_dir.port} can be bound" in lines
    assert f"mail: {check_dir.bin_dir / 'mail'}" in lines
    assert SECRET not in out


@pytest.mark.parametrize("address", ["127.0.0.1:9464", "0.0.0.0:1", "010.0.0.1:65535"])
def test_a_metrics_listener_address_is_accepted(check_dir: CheckDir, check, address: str) -> None:
    check_dir.write_config(status_socket="status.sock", metrics_listen=address)
    result = check(check_dir)
    assert result.returncode == 0, result.describe()
    assert "error:" not in check_output(result)


@pytest.mark.parametrize("threshold, shown", [(OMIT, "debug"), ("info", "info"),
                                              ("error", "error")])
def test_log_threshold_is_shown_and_server_log_level_named_as_without_effect(
        check_dir: CheckDir, check, threshold, shown: str) -> None:
    check_dir.write_config(log_threshold=threshold, log_level=1)
    result = check(check_dir)
    assert result.returncode == 0, result.describe()
    lines = [line.strip() for line in result.stdout.splitlines()]
    assert f"log threshold: {shown} (log.level)" in lines
    assert "server.log_level has no effect: log.level sets the log threshold" in lines


@dataclass(frozen=True)
class Refusal:
    name: str
    # Breaks the directory; returns extra arguments for ostiar-check.
    setup: Callable[[CheckDir], list[str]]
    expect: tuple[str, ...]
    # The exit status of ostiar started in this directory; None where ostiar would start (and
    # then fail its DCUs) and only ostiar-check notices.
    service_status: int | None
    absent: tuple[str, ...] = ()


def _config(**overrides) -> Callable[[CheckDir], list[str]]:
    def setup(d: CheckDir) -> list[str]:
        d.write_config(**overrides)
        return []

    return setup


def _remove(relative: str) -> Callable[[CheckDir], list[str]]:
    def setup(d: CheckDir) -> list[str]:
        (d.path / relative).unlink()
        return []

    return setup


def _write(relative: str, content: Callable[[CheckDir], bytes]) -> Callable[[CheckDir], list[str]]:
    def setup(d: CheckDir) -> list[str]:
        d.write_file(relative, content(d))
        return []

    return setup


def _server_valid(from_days: float, to_days: float) -> Callable[[CheckDir], list[str]]:
    def setup(d: CheckDir) -> list[str]:
        d.write_server(issue_server_between(d.certs.ca, days_from_now(from_days),
                                            days_from_now(to_days)))
        return []

    return setup


def _ca_file_of_other_ca(d: CheckDir) -> list[str]:
    ca_file = d.path.parent / "dcu-trust.pem"
    ca_file.write_bytes(d.certs.other_ca.cert_pem)
    return ["--ca-file", str(ca_file)]


def _port_taken(d: CheckDir) -> list[str]:
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", d.port))
    listener.listen(1)
    d.held.append(listener)
    return []


def _no_directory(d: CheckDir) -> list[str]:
    shutil.rmtree(d.path)
    return []


def _both(*setups: Callable[[CheckDir], list[str]]) -> Callable[[CheckDir], list[str]]:
    def setup(d: CheckDir) -> list[str]:
        return [arg for one in setups for arg in one(d)]

    return setup


_not_mine = _write("key.pem", lambda d: key_to_pem(d.certs.other_ca.key))

REFUSALS = [
    Refusal("missing config key", _config(ip=OMIT), ("missing field `ip`",), 101),
    Refusal("wrong config type", _config(port=Raw("'443'")), ('invalid type: string "443"',), 101),
    Refusal("no config file", _remove("ostiar_conf.toml"),
            ("could not read ostiar_conf.toml: No such file or directory",), 101),
    Refusal("password of a wrong type", _config(smtp_password=Raw("31415926535")),
            ("`smtp.password`", "invalid type: an integer"), 101, absent=("31415926535",)),
    Refusal("config value out of range with a password set",
            _config(log_level=256, smtp_password=SECRET),
            ("invalid value: integer `256`",), 101, absent=(SECRET,)),
    Refusal("missing ca/ca.crt", _remove("ca/ca.crt"),
            ("Error: ./ca/ca.crt: No such file or directory",), 1),
    Refusal("ca/ca.crt without a certificate",
            _write("ca/ca.crt", lambda d: b"not a certificate\n"),
            ("no PEM certificate in ./ca/ca.crt",), 101),
    Refusal("missing key.pem", _remove("key.pem"), ("could not load the private key",), 101),
    Refusal("key of another certificate", _not_mine,
            ("key.pem does not belong to the certificate in cert.pem",), None),
    Refusal("expired server certificate", _server_valid(-30, -1),
            ("the server certificate (cert.pem) expired on",), None),
    Refusal("server certificate not valid yet", _server_valid(2, 30),
            ("the server certificate (cert.pem) is not valid before",), None),
    Refusal("cert.pem not signed by the DCUs' CA", _ca_file_of_other_ca,
            ("cert.pem does not verify against", "dcu-trust.pem"), None),
    Refusal("expired CA certificate",
            _write("ca/ca.crt", lambda d: reissued_ca_pem(d.certs.ca, days_from_now(-60),
                                                          days_from_now(-2))),
            ("the CA certificate (ca/ca.crt) expired on",), None),
    Refusal("CA that is not a self-signed root",
            _write("ca/ca.crt", lambda d: intermediate_ca_pem(d.certs.ca)),
            ("ca/ca.crt is not a self-signed root",), None),
    Refusal("port in use", _port_taken,
            ("Error: Address already in use (os error 98, kind AddrInUse)",
             "is in use (is ostiar already running?)"), 1),
    Refusal("ip that is not an IPv4 address", _config(ip="localhost"),
            ("invalid socket address syntax in server.ip",), 101),
    Refusal("ip of another host", _config(ip="192.0.2.1"),
            ("192.0.2.1 is not an address of this host", "Cannot assign requested address"), 1),
    Refusal("config and key faults in one run", _both(_config(ip=OMIT), _not_mine),
            ("missing field `ip`", "key.pem does not belong"), 101),
    Refusal("no such directory", _no_directory, ("cannot enter",), None),
    Refusal("grouping window of a day", _config(group_seconds=86400),
            ("invalid value: integer `86400`, expected an integer from 0 to 3600",), 101),
    Refusal("log level outside its names", _config(log_threshold="verbose"),
            ('`log.level`', 'invalid value: string "verbose", expected one of "error", '
             '"warning", "info", "debug"'), 101),
    Refusal("log level of another type", _config(log_threshold=3),
            ("`log.level`", "invalid type: integer `3`"), 101),
    Refusal("half a flapping rule", _config(flap_changes=5),
            ("flap_changes (2 or more) and flap_minutes (1 or more) go together",), 101),
    Refusal("metrics listener without a port",
            _config(status_socket="status.sock", metrics_listen="127.0.0.1"),
            ("`status.metrics_listen`",
             'invalid value: string "127.0.0.1", expected an IPv4 address and a port'), 101),
    Refusal("metrics listener on port 0",
            _config(status_socket="status.sock", metrics_listen="127.0.0.1:0"),
            ("`status.metrics_listen`", 'invalid value: string "127.0.0.1:0"'), 101),
    Refusal("metrics listener on a host name",
            _config(status_socket="status.sock", metrics_listen="localhost:9464"),
            ("`status.metrics_listen`", 'invalid value: string "localhost:9464"'), 101),
]


@pytest.mark.parametrize("case", REFUSALS, ids=[c.name for c in REFUSALS])
def test_refuses_a_broken_directory(check_dir: CheckDir, check, case: Refusal) -> None:
    args = case.setup(check_dir)
    result = check(check_dir, *args)
    out = check_output(result)
    assert result.returncode == 1, result.describe()
    assert result.stderr.splitlines()[-1].startswith("ostiar-check: the configuration is not OK")
    assert OK_LINE not in out
    for fragment in case.expect:
        assert fragment in out, result.describe()
    for fragment in case.absent:
        assert fragment not in out, result.describe()
    if case.service_status is not None:
        assert f"ostiar would not start; it would exit with status {case.service_status}" in out


def _without_thread_ids(text: str) -> str:
    """OpenSSL's error entries start with the id of the thread that met the error."""
    return re.sub(r"\b[0-9A-F]{8,16}:error:", "<thread>:error:", text)


SERVICE_REFUSALS = [c for c in REFUSALS if c.service_status is not None]


@pytest.mark.parametrize("case", SERVICE_REFUSALS, ids=[c.name for c in SERVICE_REFUSALS])
def test_reports_what_the_service_itself_writes(check, check_certs, ostiar_bin: Path,
                                                case: Refusal) -> None:
    # A short directory name keeps the log socket's path within the limit of sun_path.
    root = Path(tempfile.mkdtemp(prefix="ostiar-ck-"))
    ws = Workspace(root, check_certs, ostiar_bin)
    directory = make_check_dir(ws.work_dir, ws.mail_bin_dir, ws.port, check_certs)
    try:
        args = case.setup(directory)
        result = check(directory, *args)
        service = ws.start()
        status = service.wait_exit(timeout=10)
        assert status == case.service_status, service.stderr
        diagnostic = _without_thread_ids(service.stderr.strip())
        assert diagnostic, "the service wrote no diagnostic"
        heading = (f"error: ostiar would not start; it would exit with status {status}"
                   " after writing:")
        assert f"{heading}\n{diagnostic}\n" in _without_thread_ids(result.stderr), (
            f"service wrote:\n{service.stderr}\n{result.describe()}"
        )
    finally:
        directory.close()
        ws.close()
        shutil.rmtree(root, ignore_errors=True)


@dataclass(frozen=True)
class Warning_:
    name: str
    setup: Callable[[CheckDir], list[str]]
    expect: tuple[str, ...] = ()
    absent: tuple[str, ...] = ()
    empty_path: bool = False


# The CA and server certificates of the test PKI end in 30 days: 29 whole days are left.
WARNINGS = [
    Warning_("port in use, bind test skipped before a restart",
             lambda d: _port_taken(d) + ["--no-bind"],
             (), ("is in use",)),
    Warning_("no mail command", _config(), ("warning: no `mail` command on PATH",),
             empty_path=True),
    Warning_("no recipients", _config(email=[]), ("warning: global.notification.email is empty",)),
    Warning_("no DCUs", _config(dcus=[]), ("DCUs: 0", "warning: dcu_list is empty")),
    Warning_("DCU listed twice",
             _config(dcus=[Dcu("door-1", door_timeout=3), Dcu("door-1", door_timeout=9)]),
             ("warning: dcu_list names 'door-1' 2 times", "'door-1': door timeout 9 s"),
             ("door timeout 3 s",)),
    Warning_("expiry within the default 30 days", _server_valid(-1, 60),
             ("warning: the CA certificate (ca/ca.crt) expires on",),
             ("server certificate (cert.pem) expires on",)),
    Warning_("expiry within --warn-days",
             lambda d: _server_valid(-1, 10)(d) + ["--warn-days", "15"],
             ("warning: the server certificate (cert.pem) expires on",),
             ("CA certificate (ca/ca.crt) expires on",)),
    Warning_("--warn-days 0", lambda d: ["--warn-days", "0"], (), ("expires on",)),
    Warning_("grouping window longer than the heartbeat timeout",
             _config(group_seconds=120, heartbeat_timeout=90),
             ("warning: global.notification.group_seconds (120 s) is longer than the heartbeat "
              "timeout (90 s)", "mails grouped over 120 s")),
    Warning_("notification rules within the heartbeat timeout",
             _config(group_seconds=60, flap_changes=6, flap_minutes=30, startup_seconds=120,
                     dcus=[Dcu("door-1"), Dcu("door-2", notify=False)]),
             ("flapping: 6 changes in 30 min", "start-up summary after 120 s",
              "DCUs with notifications off: 1"),
             ("group_seconds", "unknown key")),
]


@pytest.mark.parametrize("case", WARNINGS, ids=[c.name for c in WARNINGS])
def test_warnings_do_not_fail_the_check(check_dir: CheckDir, check, tmp_path: Path,
                                        case: Warning_) -> None:
    args = case.setup(check_dir)
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    result = check(check_dir, *args, path=str(empty) if case.empty_path else None)
    out = check_output(result)
    assert result.returncode == 0, result.describe()
    assert result.stdout.splitlines()[-1].startswith(f"{OK_LINE} (")
    for fragment in case.expect:
        assert fragment in out, result.describe()
    for fragment in case.absent:
        assert fragment not in out, result.describe()


@pytest.mark.parametrize(
    "args, message",
    [
        (["--warn-days", "soon"], "--warn-days needs a whole number of days, not 'soon'"),
        (["--warn-days", "-1"], "--warn-days needs a whole number of days"),
        (["--frobnicate"], "unknown option --frobnicate"),
        (["stray"], "unexpected argument 'stray'"),
        (["--ca-file"], "--ca-file needs a value"),
    ],
)
def test_usage_errors_exit_2(check_dir: CheckDir, check, args: list[str], message: str) -> None:
    result = check(check_dir, *args)
    assert result.returncode == 2, result.describe()
    assert message in result.stderr
    assert "usage: ostiar-check" in result.stderr
    assert "configuration" not in result.stdout  # nothing was checked


# A configuration as an installer leaves it: none of the shipped example values.
SITE = {
    "email": ["security@localhost"],
    "granted": ["0A1B2C3D"],
    "dcus": [Dcu("front-door"), Dcu("gate", door_timeout=10)],
}


def _edited_config(check_dir: CheckDir, old: str, new: str) -> None:
    """Writes the site configuration with one line (or block) replaced."""
    check_dir.write_config(**SITE)
    path = check_dir.path / "ostiar_conf.toml"
    text = path.read_text()
    assert old in text, f"{old!r} is not in the configuration"
    path.write_text(text.replace(old, new, 1))


@dataclass(frozen=True)
class UnknownKey:
    name: str
    old: str
    new: str
    line: int
    path: str
    meant: str | None


# The site configuration as written by render_config: [server] at line 1, [global.cards] at line
# 21, `granted` at 22, the second [[dcu_list]] at 27 with its door_timeout at 29.
UNKNOWN_KEYS = [
    UnknownKey("misspelt granted", "granted =", "grnated =", 22, "global.cards.grnated",
               "global.cards.granted"),
    UnknownKey("misspelt cards table", "[global.cards]", "[global.card]", 21, "global.card",
               "global.cards"),
    UnknownKey("letter case", '1"\nport = ', '1"\nPort = ', 3, "server.Port", "server.port"),
    UnknownKey("key of an array table", "door_timeout = 10", "door_timout = 10", 29,
               "dcu_list[1].door_timout", "dcu_list[1].door_timeout"),
    UnknownKey("key in the wrong table", "heartbeat_timeout = 90",
               'heartbeat_timeout = 90\ngranted = ["0A1B2C3D"]', 20, "global.dcu.granted",
               "global.cards.granted"),
    UnknownKey("misspelt top-level table", "[server]",
               '[statuss]\nsocket = "/run/x.sock"\n\n[server]',
               1, "statuss", "status"),
    UnknownKey("nothing near", "log_level = 3", 'log_level = 3\ncolour = "blue"', 5,
               "server.colour", None),
]


@pytest.mark.parametrize("case", UNKNOWN_KEYS, ids=[c.name for c in UNKNOWN_KEYS])
def test_unknown_keys_are_named_with_their_line_and_a_near_key(
    check_dir: CheckDir, check, case: UnknownKey
) -> None:
    _edited_config(check_dir, case.old, case.new)
    result = check(check_dir, "--no-bind")
    unknown = [line for line in result.stderr.splitlines() if "unknown key" in line]
    assert len(unknown) == 1, result.describe()
    assert unknown[0].startswith(
        f"warning: ostiar_conf.toml line {case.line}: unknown key `{case.path}`, which ostiar skips"
    ), result.describe()
    if case.meant is None:
        assert "did you mean" not in unknown[0]
        assert "remove it" in unknown[0]
    else:
        assert f"did you mean `{case.meant}`?" in unknown[0]


def test_misspelt_granted_also_says_that_no_card_is_granted(check_dir: CheckDir, check) -> None:
    _edited_config(check_dir, "granted =", "Granted =")
    result = check(check_dir, "--no-bind")
    assert result.returncode == 0, result.describe()
    assert "granted cards: 0" in result.stdout
    assert "warning: no card is granted" in result.stderr
    assert "did you mean `global.cards.granted`?" in result.stderr


def test_unknown_keys_show_their_name_but_never_their_value(check_dir: CheckDir, check) -> None:
    _edited_config(check_dir, 'password = ""', f'pasword = "{SECRET}"\npassword = ""')
    result = check(check_dir, "--no-bind")
    assert "unknown key `smtp.pasword`" in result.stderr, result.describe()
    assert "did you mean `smtp.password`?" in result.stderr
    assert SECRET not in check_output(result)


def test_unknown_keys_listed_in_the_order_of_the_file(check_dir: CheckDir, check) -> None:
    # The walk meets `global` before `server` (alphabetical); the operator reads by line.
    _edited_config(check_dir, "log_level = 3", "log_level = 3\nzz = 1")
    path = check_dir.path / "ostiar_conf.toml"
    path.write_text(path.read_text().replace("granted =", "grantd ="))
    result = check(check_dir, "--no-bind")
    lines = [line for line in result.stderr.splitlines() if "unknown key" in line]
    assert [line.split(":")[1] for line in lines] == [
        " ostiar_conf.toml line 5", " ostiar_conf.toml line 23"
    ], result.describe()


@pytest.mark.parametrize(
    "unknown, args, status, prefix",
    [
        (True, [], 0, "warning: "),
        (True, ["--strict"], 1, "error: "),
        (False, ["--strict"], 0, None),
    ],
    ids=["warning by default", "error with --strict", "--strict without unknown keys"],
)
def test_strict_makes_unknown_keys_fail_the_check(
    check_dir: CheckDir, check, unknown: bool, args: list[str], status: int, prefix: str | None
) -> None:
    # The status table is known (an addition that the shipped configuration enables).
    extra = ('socket = "/run/ostiar/status.sock"\nsockett = 1' if unknown
             else 'socket = "/run/ostiar/status.sock"')
    _edited_config(check_dir, "[server]", f"[status]\n{extra}\n\n[server]")
    result = check(check_dir, "--no-bind", *args)
    assert result.returncode == status, result.describe()
    if prefix is None:
        assert "unknown key" not in check_output(result)
        assert "every key of ostiar_conf.toml is one that ostiar reads" in result.stdout
    else:
        assert f"{prefix}ostiar_conf.toml line 3: unknown key `status.sockett`" in result.stderr


SHIPPED_CONFIG = Path(__file__).resolve().parents[2] / "packaging" / "ostiar_conf.toml"
EXAMPLE_WARNINGS = (
    "warning: global.notification.email lists 'security@example.org', an address at a domain "
    "reserved for examples",
    "warning: global.cards.granted holds '04A1B2C3D4E5F6', the example card of the shipped "
    "configuration",
    "warning: dcu_list holds only 'door-1' and 'door-2', the example DCUs",
)


def test_shipped_configuration_left_unchanged_warns_of_each_example(check_dir: CheckDir,
                                                                    check) -> None:
    (check_dir.path / "ostiar_conf.toml").write_text(SHIPPED_CONFIG.read_text())
    result = check(check_dir, "--no-bind")
    assert result.returncode == 0, result.describe()
    for warning in EXAMPLE_WARNINGS:
        assert warning in result.stderr, result.describe()
    # Every key the shipped file holds is one that ostiar-check knows.
    assert "unknown key" not in result.stderr


@pytest.mark.parametrize(
    "overrides, expect",
    [
        ({}, ()),
        ({"email": ["ops@EXAMPLE.com", "root@localhost", "a@mail.example.net", "b@site.example"]},
         ("'ops@EXAMPLE.com'", "'a@mail.example.net'", "'b@site.example'")),
        ({"granted": ["0A1B2C3D", "04A1B2C3D4E5F6"]}, ("'04A1B2C3D4E5F6', the example card",)),
        ({"dcus": [Dcu("door-2"), Dcu("door-1")]}, ("the example DCUs",)),
        ({"granted": []}, ("no card is granted",)),
        ({"granted": OMIT}, ("no card is granted",)),
    ],
    ids=["site values", "example domains", "example card", "example DCUs", "no card",
         "no granted key"],
)
def test_example_values_and_no_cards_warn(check_dir: CheckDir, check, overrides, expect) -> None:
    check_dir.write_config(**{**SITE, **overrides})
    result = check(check_dir, "--no-bind")
    assert result.returncode == 0, result.describe()
    found = [
        line for line in result.stderr.splitlines()
        if "reserved for examples" in line or "example card" in line or "example DCUs" in line
        or "no card is granted" in line
    ]
    assert len(found) == len(expect), result.describe()
    for fragment, line in zip(expect, found):
        assert fragment in line
    assert "root@localhost'" not in result.stderr


@pytest.mark.parametrize(
    "ips, dns, server_ip, status, expect",
    [
        (("127.0.0.1",), ("localhost",), "127.0.0.1", 0,
         ("server certificate names: IP 127.0.0.1, DNS localhost",
          "cert.pem names server.ip 127.0.0.1")),
        ((), ("localhost",), "127.0.0.1", 0,
         ("cert.pem names localhost, which resolves to server.ip 127.0.0.1 here",)),
        (("192.0.2.7", "::1"), (), "127.0.0.1", 1,
         ("error: no name in cert.pem (IP 192.0.2.7, IP ::1) is server.ip 127.0.0.1",
          "ostiar-pki server DIR --ip 127.0.0.1")),
        (("192.0.2.7",), (), "0.0.0.0", 0, ("server.ip is 0.0.0.0: DCUs must connect to one of",)),
    ],
    ids=["IP matches", "DNS name resolves", "no name matches", "every address"],
)
def test_server_certificate_names_against_server_ip(
    check_dir: CheckDir, check, ips, dns, server_ip, status, expect
) -> None:
    check_dir.write_server(check_dir.certs.ca.issue_server(ips=ips, dns=dns))
    check_dir.write_config(ip=server_ip, **SITE)
    result = check(check_dir, "--no-bind")
    assert result.returncode == status, result.describe()
    for fragment in expect:
        assert fragment in check_output(result), result.describe()


def test_server_certificate_without_names_is_an_error(check_dir: CheckDir, check) -> None:
    check_dir.write_server(
        issue_server_between(check_dir.certs.ca, days_from_now(-1), days_from_now(30), names=False)
    )
    result = check(check_dir, "--no-bind")
    assert result.returncode == 1, result.describe()
    assert "error: cert.pem names no IP address or DNS name (subjectAltName)" in result.stderr


@dataclass(frozen=True)
class CrlCase:
    name: str
    content: Callable[[CheckDir], bytes | None]  # None: no ca/crl.pem
    status: int
    expect: tuple[str, ...]
    absent: tuple[str, ...] = ()


def _other_name(d: CheckDir):
    return d.certs.other_ca.cert.subject


def _intermediate_lists(
    d: CheckDir, *, root: bool = True, beside: bool = True, parent=None, lists=((),)
) -> bytes:
    """The root's list (when root), then an intermediate CA's certificate (when beside) and its
    lists, each revoking the serials given, numbered in file order."""
    intermediate = IntermediateAuthority(parent or d.certs.ca, "ostiar test doors CA")
    text = (make_crl(d.certs.ca) if root else b"") + (intermediate.cert_pem if beside else b"")
    for number, serials in enumerate(lists, start=1):
        text += make_crl(intermediate, revoked_serials=serials, number=number)
    return text


CRL_CASES = [
    CrlCase("root's list only", lambda d: make_crl(d.certs.ca), 0,
            ("  a DCU below an intermediate CA is checked only through its chain",),
            ("intermediate CA CN=",)),
    CrlCase("an intermediate's list beside its certificate",
            lambda d: _intermediate_lists(d, lists=((5, 6),)), 0,
            ("holds 2 CRLs", "CRL: issuer CN=ostiar test doors CA, number 1, ",
             "2 revoked certificates",
             "  the DCUs below the intermediate CA CN=ostiar test doors CA are checked against its "
             "list here",
             "a DCU below another intermediate CA is checked only through its chain"),
            ("error:", "(applies)")),
    CrlCase("the newest of an intermediate's lists applies",
            lambda d: _intermediate_lists(d, lists=((5,), ())), 0,
            ("1 revoked certificate (older, not used)", "0 revoked certificates (applies)"),),
    CrlCase("an intermediate's list without its certificate",
            lambda d: _intermediate_lists(d, beside=False), 1,
            ("error: ca/crl.pem is not signed by the CA in ca/ca.crt: ostiar refuses to start",)),
    CrlCase("an intermediate of another root",
            lambda d: _intermediate_lists(d, parent=d.certs.other_ca), 1,
            ("error: the list of CN=ostiar test doors CA in ca/crl.pem is not signed by an "
             "intermediate CA that the CA in ca/ca.crt issued",)),
    CrlCase("only an intermediate's list",
            lambda d: _intermediate_lists(d, root=False), 0,
            ("  no list of the CA in ca/ca.crt: its DCUs and intermediate CAs are not checked",)),
    CrlCase("no CRL", lambda d: None, 0, ("revocation: no ca/crl.pem, no certificate is revoked",)),
    CrlCase("valid",
            lambda d: make_crl(d.certs.ca, next_update_days=365.5, revoked_serials=(7, 9)), 0,
            ("revocation: ca/crl.pem holds 1 CRL",
             "CRL: issuer CN=ostiar test CA, next update ",
             "(365 days left), 2 revoked certificates"),
            ("crl.pem expire", "crl.pem is not")),
    CrlCase("two CRLs in one file",
            lambda d: make_crl(d.certs.ca) + make_crl(d.certs.ca, revoked_serials=(3,)), 0,
            ("holds 2 CRLs", "0 revoked certificates (older, not used)",
             "1 revoked certificate (applies)")),
    # Only the newest list applies: an older one that expired is shown, not warned about.
    CrlCase("newest of two applies",
            lambda d: make_crl(d.certs.ca, next_update_days=-2, last_update_days=-30, number=4)
            + make_crl(d.certs.ca, revoked_serials=(3,), number=5), 0,
            ("holds 2 CRLs", "number 4, next update", "0 revoked certificates (older, not used)",
             "1 revoked certificate (applies)"),
            ("crl.pem expired",)),
    CrlCase("newest of two applies though expired",
            lambda d: make_crl(d.certs.ca, revoked_serials=(3,), next_update_days=-0.5, number=9)
            + make_crl(d.certs.ca, number=8), 0,
            ("1 revoked certificate (applies)", "0 revoked certificates (older, not used)",
             "warning: ca/crl.pem expired on")),
    CrlCase("signed by another CA", lambda d: make_crl(d.certs.other_ca), 1,
            ("CRL: issuer CN=ostiar unrelated CA",
             "error: ca/crl.pem is not signed by the CA in ca/ca.crt: ostiar refuses to start")),
    CrlCase("another key under the CA's name",
            lambda d: make_crl(d.certs.other_ca, issuer=d.certs.ca.cert.subject), 1,
            ("error: ca/crl.pem is not signed by the CA in ca/ca.crt",)),
    CrlCase("the CA's key under another name",
            lambda d: make_crl(d.certs.ca, issuer=_other_name(d)), 1,
            ("error: the issuer of ca/crl.pem (CN=ostiar unrelated CA)"
             " is not the subject of ca/ca.crt",)),
    CrlCase("expires within 30 days", lambda d: make_crl(d.certs.ca, next_update_days=10.5), 0,
            ("warning: ca/crl.pem expires on", "in 10 days")),
    CrlCase("expired", lambda d: make_crl(d.certs.ca, next_update_days=-0.5), 0,
            ("warning: ca/crl.pem expired on", "ostiar starts, with a warning")),
    CrlCase("not a CRL", lambda d: b"-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n", 1,
            ("error: ca/crl.pem is not a readable CRL",)),
    CrlCase("no PEM block", lambda d: b"revoked: door-1\n", 1,
            ("error: ca/crl.pem is not a readable CRL (no PEM CRL in the file)",)),
]


@pytest.mark.parametrize("case", CRL_CASES, ids=[c.name for c in CRL_CASES])
def test_crl_is_shown_and_checked_against_the_ca(check_dir: CheckDir, check, case: CrlCase) -> None:
    check_dir.write_config(**SITE)
    content = case.content(check_dir)
    if content is not None:
        check_dir.write_file("ca/crl.pem", content)
    result = check(check_dir, "--no-bind")
    out = check_output(result)
    assert result.returncode == case.status, result.describe()
    for fragment in case.expect:
        assert fragment in out, result.describe()
    for fragment in case.absent:
        assert fragment not in out, result.describe()


@pytest.mark.parametrize(
    "args, cwd_has_config, expect",
    [
        ([], False, "checking /etc/ostiar as ostiar's working directory (the current directory "
                    "holds no ostiar_conf.toml; -C names another)"),
        ([], True, "checking . as ostiar's working directory (the current directory holds "
                   "ostiar_conf.toml"),
        (["-C", "."], False, "checking . as ostiar's working directory\n"),
    ],
    ids=["empty current directory", "current directory with a configuration", "-C given"],
)
def test_directory_defaults_to_etc_ostiar_without_a_configuration_here(
    check_dir: CheckDir, check_bin: Path, run, tmp_path: Path, args, cwd_has_config, expect
) -> None:
    cwd = check_dir.path if cwd_has_config else tmp_path / "empty"
    cwd.mkdir(exist_ok=True)
    env = {"PATH": f"{check_dir.bin_dir}:/usr/bin:/bin", "LANG": "C.UTF-8"}
    result = run([check_bin, *args, "--no-bind", "--user", current_user()], cwd=cwd, env=env)
    assert result.stdout.startswith(f"ostiar-check: {expect}"), result.describe()
    if cwd_has_config:
        assert result.returncode == 0, result.describe()


def _need_root() -> None:
    if os.geteuid() != 0:
        pytest.skip("checking the files as another user needs root (CI runs as root)")


@pytest.fixture
def open_check_dir(check_certs, tmp_path: Path):
    """A working directory that every user can enter (pytest's own directories are private to
    the user running it), with the files as ostiar-pki leaves them: certificates 0644, key and
    configuration 0600, owned by root."""
    root = Path(tempfile.mkdtemp(prefix="ostiar-ck-"))
    root.chmod(0o755)
    directory = make_check_dir(root / "etc", tmp_path / "bin", free_port(), check_certs)
    directory.write_config(**SITE)
    for relative, mode in [(".", 0o755), ("ca", 0o755), ("ca/ca.crt", 0o644), ("cert.pem", 0o644),
                           ("key.pem", 0o600), ("ostiar_conf.toml", 0o600)]:
        (directory.path / relative).chmod(mode)
    yield directory
    directory.close()
    shutil.rmtree(root, ignore_errors=True)


def _share_with_nobody(relative: str, mode: int) -> Callable[[CheckDir], None]:
    """Gives the file to the primary group of the user nobody, with that mode."""

    def setup(d: CheckDir) -> None:
        path = d.path / relative
        os.chown(path, 0, pwd.getpwnam("nobody").pw_gid)
        path.chmod(mode)

    return setup


def _mode(relative: str, mode: int) -> Callable[[CheckDir], None]:
    def setup(d: CheckDir) -> None:
        target = d.path / relative
        if not target.exists():
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(b"secret\n")
        target.chmod(mode)

    return setup


@dataclass(frozen=True)
class AccessCase:
    name: str
    setups: tuple[Callable[[CheckDir], None], ...]
    status: int
    expect: tuple[str, ...]
    absent: tuple[str, ...] = ()


_GROUP_CONFIG = _share_with_nobody("ostiar_conf.toml", 0o640)

ACCESS_CASES = [
    AccessCase("key only root can read", (_GROUP_CONFIG,), 1,
               ("error: user nobody cannot read key.pem (Permission denied",
                "`chown root:nogroup key.pem && chmod 0640 key.pem`"),
               ("cannot read ostiar_conf.toml", "cannot read cert.pem")),
    AccessCase("key and configuration readable through the group",
               (_GROUP_CONFIG, _share_with_nobody("key.pem", 0o640)), 0,
               ("user nobody can read every file that ostiar reads",),
               ("cannot read", "readable by every user")),
    AccessCase("directory closed to the user", (_GROUP_CONFIG, _share_with_nobody("key.pem", 0o640),
                                                _mode(".", 0o700)), 1,
               ("error: user nobody cannot read ostiar_conf.toml", "cannot read ca/ca.crt",
                "cannot read key.pem", "cannot read cert.pem")),
    AccessCase("key and configuration readable by everyone",
               (_mode("key.pem", 0o644), _mode("ostiar_conf.toml", 0o604)), 0,
               ("warning: key.pem is readable by every user of this host (mode 0644), and it holds "
                "a private key: `chmod o-rwx key.pem`",
                "warning: ostiar_conf.toml is readable by every user of this host (mode 0604), and "
                "it holds the SMTP password"),
               ("cannot read",)),
    AccessCase("CA and DCU keys of ostiar-pki readable by everyone",
               (_GROUP_CONFIG, _share_with_nobody("key.pem", 0o640), _mode("ca/ca.key", 0o644),
                _mode("dcu/door-1@127.0.0.1/key.pem", 0o604),
                _mode("dcu/door-1@127.0.0.1/bundle.p12", 0o600)), 0,
               ("warning: ca/ca.key is readable by every user",
                "warning: dcu/door-1@127.0.0.1/key.pem is readable"),
               ("bundle.p12", "cannot read")),
    AccessCase("unreadable CRL",
               (_GROUP_CONFIG, _share_with_nobody("key.pem", 0o640),
                lambda d: d.write_file("ca/crl.pem", make_crl(d.certs.ca)).chmod(0o600)), 1,
               ("error: user nobody cannot read ca/crl.pem",)),
]


@pytest.mark.parametrize("case", ACCESS_CASES, ids=[c.name for c in ACCESS_CASES])
def test_files_are_checked_as_the_service_user(open_check_dir: CheckDir, check,
                                               case: AccessCase) -> None:
    _need_root()
    for setup in case.setups:
        setup(open_check_dir)
    result = check(open_check_dir, "--no-bind", user="nobody")
    out = check_output(result)
    assert result.returncode == case.status, result.describe()
    assert "files: checked as user nobody, who runs ostiar" in result.stdout
    for fragment in case.expect:
        assert fragment in out, result.describe()
    for fragment in case.absent:
        assert fragment not in out, result.describe()


def test_files_are_checked_as_the_package_user_by_default(open_check_dir: CheckDir, check) -> None:
    _need_root()
    try:
        expected = pwd.getpwnam("ostiar").pw_name
    except KeyError:
        expected = current_user()
    result = check(open_check_dir, "--no-bind", user=DEFAULT_USER)
    assert f"files: checked as user {expected}, who runs ostiar" in result.stdout, result.describe()


def test_unknown_user_is_an_error(check_dir: CheckDir, check) -> None:
    result = check(check_dir, "--no-bind", user="no-such-user-ostiar")
    assert result.returncode == 1, result.describe()
    assert "error: no user no-such-user-ostiar on this host (--user)" in result.stderr
