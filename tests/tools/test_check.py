"""ostiar-check, the check of ostiar's working directory: on a good directory it shows what the
service will use; every fault it refuses is named, with the service's own diagnostic and exit
status where the service itself would not start, which one run of the real service confirms."""

from __future__ import annotations

import re
import shutil
import socket
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import pytest

from check_fixtures import (  # noqa: F401  (fixtures are found by name)
    OK_LINE,
    CheckDir,
    check,
    check_bin,
    check_certs,
    check_dir,
    check_output,
    days_from_now,
    intermediate_ca_pem,
    issue_server_between,
    make_check_dir,
    reissued_ca_pem,
)
from config_file import OMIT, Dcu, Raw
from pki import key_to_pem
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
        d.write_server(issue_server_between(d.certs.ca, days_from_now(from_days), days_from_now(to_days)))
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
    Refusal("ca/ca.crt without a certificate", _write("ca/ca.crt", lambda d: b"not a certificate\n"),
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
            _write("ca/ca.crt", lambda d: reissued_ca_pem(d.certs.ca, days_from_now(-60), days_from_now(-2))),
            ("the CA certificate (ca/ca.crt) expired on",), None),
    Refusal("CA that is not a self-signed root", _write("ca/ca.crt", lambda d: intermediate_ca_pem(d.certs.ca)),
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
def test_reports_what_the_service_itself_writes(check, check_certs, ostiar_bin: Path, case: Refusal) -> None:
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
        heading = f"error: ostiar would not start; it would exit with status {status} after writing:"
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
    Warning_("port in use, bind test skipped before a restart", lambda d: _port_taken(d) + ["--no-bind"],
             (), ("is in use",)),
    Warning_("no mail command", _config(), ("warning: no `mail` command on PATH",), empty_path=True),
    Warning_("no recipients", _config(email=[]), ("warning: global.notification.email is empty",)),
    Warning_("no DCUs", _config(dcus=[]), ("DCUs: 0", "warning: dcu_list is empty")),
    Warning_("DCU listed twice", _config(dcus=[Dcu("door-1", door_timeout=3), Dcu("door-1", door_timeout=9)]),
             ("warning: dcu_list names 'door-1' 2 times", "'door-1': door timeout 9 s"),
             ("door timeout 3 s",)),
    Warning_("expiry within the default 30 days", _server_valid(-1, 60),
             ("warning: the CA certificate (ca/ca.crt) expires on",),
             ("server certificate (cert.pem) expires on",)),
    Warning_("expiry within --warn-days", lambda d: _server_valid(-1, 10)(d) + ["--warn-days", "15"],
             ("warning: the server certificate (cert.pem) expires on",),
             ("CA certificate (ca/ca.crt) expires on",)),
    Warning_("--warn-days 0", lambda d: ["--warn-days", "0"], (), ("expires on",)),
]


@pytest.mark.parametrize("case", WARNINGS, ids=[c.name for c in WARNINGS])
def test_warnings_do_not_fail_the_check(check_dir: CheckDir, check, tmp_path: Path, case: Warning_) -> None:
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
