"""The service's start-up and lifecycle seen from outside: exit statuses and diagnostics of failed
start-ups, the stop signals, and the watchdog's first scan with its mails."""

from __future__ import annotations

import signal
import socket
from dataclasses import dataclass, field
from typing import Callable

import pytest

from fake_mail import signal_bit
from service_runner import Workspace
from syslog_collector import PRI_ERROR, PRI_INFO


def _remove(relative: str) -> Callable[[Workspace], dict]:
    def setup(ws: Workspace) -> dict:
        (ws.work_dir / relative).unlink()
        return {}

    return setup


def _write(relative: str, content: bytes) -> Callable[[Workspace], dict]:
    def setup(ws: Workspace) -> dict:
        (ws.work_dir / relative).write_bytes(content)
        return {}

    return setup


def _config(**overrides) -> Callable[[Workspace], dict]:
    def setup(ws: Workspace) -> dict:
        ws.write_config(**overrides)
        return {}

    return setup


def _both(*setups: Callable[[Workspace], dict]) -> Callable[[Workspace], dict]:
    def setup(ws: Workspace) -> dict:
        options: dict = {}
        for one in setups:
            options.update(one(ws))
        return options

    return setup


def _no_syslog(ws: Workspace) -> dict:
    return {"syslog": None}


def _dead_syslog(ws: Workspace) -> dict:
    # A socket file whose owner has gone: it exists, but nobody accepts datagrams on it.
    path = ws.root / "dead.sock"
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as dead:
        dead.bind(str(path))
    return {"socket_path": path}


def _port_taken(ws: Workspace) -> dict:
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("127.0.0.1", ws.port))
    holder.listen()
    ws.hold(holder)
    return {}


def _ca_in_der(ws: Workspace) -> dict:
    from cryptography.hazmat.primitives.serialization import Encoding

    (ws.work_dir / "ca" / "ca.crt").write_bytes(ws.pki.ca.cert.public_bytes(Encoding.DER))
    return {}


@dataclass(frozen=True)
class FailedStart:
    setup: Callable[[Workspace], dict]
    status: int
    stderr_has: list[str] = field(default_factory=list)


FATAL, RETURNED = 101, 1

FAILED_STARTS = {
    "no log socket": FailedStart(_no_syslog, FATAL, ["could not connect to syslog"]),
    "log socket without reader": FailedStart(_dead_syslog, FATAL, ["could not connect to syslog"]),
    "config missing": FailedStart(_remove("ostiar_conf.toml"), FATAL,
                                  ["No such file or directory"]),
    "config empty": FailedStart(_write("ostiar_conf.toml", b""), FATAL, ["missing field `server`"]),
    "config not UTF-8": FailedStart(
        _write("ostiar_conf.toml", b"[server]\nip = '\xc3\x28'\n"),
        FATAL,
        ["stream did not contain valid UTF-8"],
    ),
    "port 65536": FailedStart(_config(port=65536), FATAL, ["invalid value", "65536"]),
    "port -1": FailedStart(_config(port=-1), FATAL, ["invalid value", "-1"]),
    "port as float": FailedStart(_config(port=443.0), FATAL, ["invalid type"]),
    "log_level 256": FailedStart(_config(log_level=256), FATAL, ["invalid value", "256"]),
    "dcu without id": FailedStart(
        _write(
            "ostiar_conf.toml",
            b"[server]\nip = '127.0.0.1'\nport = 1\nlog_level = 0\n"
            b"[smtp]\nfqdn = ''\nport = 25\nauth_type = ''\nusername = ''\npassword = ''\n"
            b"[global.notification]\nemail = []\n[global.dcu]\ndoor_timeout = 1\n"
            b"heartbeat_timeout = 1\n[[dcu_list]]\ndoor_timeout = 3\n",
        ),
        FATAL,
        ["missing field `id_string`"],
    ),
    "ca missing": FailedStart(_remove("ca/ca.crt"), RETURNED,
                              ["Error: ", "No such file or directory"]),
    "ca in DER": FailedStart(_ca_in_der, RETURNED, ["Error: "]),
    "ca without certificate": FailedStart(_write("ca/ca.crt", b"no certificate here\n"), FATAL),
    "key missing": FailedStart(_remove("key.pem"), FATAL, ["No such file or directory"]),
    "key not a key": FailedStart(_write("key.pem", b"-----BEGIN NOTHING-----\n"), FATAL),
    "cert missing": FailedStart(_remove("cert.pem"), FATAL, ["No such file or directory"]),
    "ip not IPv4": FailedStart(_config(ip="localhost"), FATAL),
    "ip with port": FailedStart(_config(ip="127.0.0.1:8443"), FATAL),
    "port in use": FailedStart(_port_taken, RETURNED, ["Error: ", "Address already in use"]),
    # Start-up order: the earlier step's failure is the one reported.
    "log socket before config": FailedStart(
        _both(_no_syslog, _remove("ostiar_conf.toml")), FATAL, ["could not connect to syslog"]
    ),
    "config before ca": FailedStart(
        _both(_config(port=65536), _remove("ca/ca.crt")), FATAL, ["65536"]
    ),
    "ca before key": FailedStart(
        _both(_remove("ca/ca.crt"), _remove("key.pem")), RETURNED, ["Error: "]
    ),
    # The address is only looked at when the listener is bound, after the TLS files.
    "ca before ip": FailedStart(
        _both(_config(ip="localhost"), _remove("ca/ca.crt")), RETURNED, ["Error: "]
    ),
}


@pytest.mark.parametrize("case", FAILED_STARTS.values(), ids=FAILED_STARTS.keys())
def test_failed_start_exit_status_and_diagnostic(ws: Workspace, case: FailedStart) -> None:
    options = case.setup(ws)
    service = ws.start(**options)

    status = service.wait_exit(timeout=10)
    ws.log.settle()

    assert status == case.status, f"stderr: {service.stderr!r}"
    stderr = service.stderr
    assert stderr.strip(), "a failed start-up explains itself on standard error"
    for text in case.stderr_has:
        assert text in stderr
    if case.status == RETURNED:
        assert stderr.startswith("Error: ") and stderr.endswith("\n")
    assert service.stdout == ""
    assert ws.log.lines() == [], "start-up failures do not reach the system log"


def test_config_error_names_the_problem_not_the_password(ws: Workspace) -> None:
    ws.write_config(smtp_password="s3cret-relay-pw", smtp_port=70000)
    service = ws.start()
    assert service.wait_exit(timeout=10) == FATAL
    assert "70000" in service.stderr
    assert "s3cret-relay-pw" not in service.stderr


STOP_SIGNALS = {
    signal.SIGTERM: "SIGTERM received, stopping",
    signal.SIGINT: "SIGINT received, exiting",
    signal.SIGQUIT: "SIGQUIT received, exiting",
}


@pytest.mark.parametrize("sig", STOP_SIGNALS, ids=[s.name for s in STOP_SIGNALS])
def test_stop_signal_ends_the_service_with_status_zero(ws: Workspace, sig: signal.Signals) -> None:
    service = ws.start_ready()

    service.send(sig)

    assert service.wait_exit(timeout=10) == 0
    ws.log.settle()
    said = ws.log.matching("received")
    assert [(line.pri, line.message) for line in said] == [(PRI_INFO, STOP_SIGNALS[sig])]
    assert service.stdout == ""
    assert service.stderr == ""


def test_sighup_is_ignored_and_not_logged(ws: Workspace) -> None:
    service = ws.start_ready()
    started = ws.log.wait_for(r"^Starting .* service on ", timeout=10)

    service.send(signal.SIGHUP)
    # Both pending at once, SIGHUP comes first (the lower number); had it ended the service, the
    # exit would not be SIGTERM's.
    service.send(signal.SIGTERM)

    assert service.wait_exit(timeout=10) == 0
    ws.log.settle()
    messages = ws.log.messages()
    after_start = messages[messages.index(started[0].message) + 1 :]
    assert after_start[0] == "SIGTERM received, stopping"
    assert all(message.startswith("Shutting down worker") for message in after_start[1:])
    assert service.stdout == "" and service.stderr == ""


def test_sigpipe_is_ignored(ws: Workspace) -> None:
    # A peer that closes its connection early must not kill the service with SIGPIPE.
    service = ws.start_ready()
    assert service.signal_masks()["SigIgn"] & signal_bit(signal.SIGPIPE)


def test_logs_to_var_run_syslog_when_there_is_no_dev_log(ws: Workspace) -> None:
    service = ws.start_ready(syslog="/var/run/syslog")
    service.send(signal.SIGTERM)
    assert service.wait_exit(timeout=10) == 0
    ws.log.wait_for(r"^SIGTERM received, stopping$", timeout=5)
    assert service.stderr == ""


@pytest.mark.slow
def test_silent_dcus_are_reported_down_at_the_first_scan(ws: Workspace) -> None:
    # The third id would change if any of the mail arguments went through a shell.
    ids = ["door-1", "door-2", "hall $(echo x) 'q' \"d\";`b`"]
    recipients = ["ops@example.org", "security@example.org"]
    ws.write_config(heartbeat_timeout=0, dcus=ids, email=recipients, sender="watch@example.org")
    # First mail accepted, second refused with status 7, third killed by a signal.
    ws.mail.set_exit_statuses([0, 7, "TERM"])
    service = ws.start_ready()

    down = ws.log.wait_for(r"^ACU .* is DOWN$", timeout=45, count=len(ids))

    # The watchdog sleeps one period (30 s) before its first scan.
    assert min(line.received for line in down) - service.started >= 29.0
    assert sorted(line.message for line in down) == sorted(f"ACU {i} is DOWN" for i in ids)
    assert all(line.pri == PRI_ERROR for line in down)

    calls = ws.mail.wait_for_calls(len(ids), timeout=10)
    expected = [
        ["-s", f"ACU {i} is DOWN", "-aFrom:watch@example.org", ",".join(recipients)] for i in ids
    ]
    assert sorted(call.args for call in calls) == sorted(expected)
    for call in calls:
        assert call.stdin == call.args[1] + "\n"
        # The service ignores SIGPIPE; the mail command must start with the defaults again.
        assert call.sig_blocked == 0
        assert not call.sig_ignored & signal_bit(signal.SIGPIPE)

    refused = ws.log.wait_for(
        r"^Cannot send email through 'mail' utility, return value: Some\(7\)$", timeout=10
    )
    killed = ws.log.wait_for(
        r"^Cannot send email through 'mail' utility, return value: None$", timeout=10
    )
    assert refused[0].pri == PRI_ERROR and killed[0].pri == PRI_ERROR
    # One mail per DCU: the failed ones wait a minute before they are tried again.
    assert len(ws.mail.calls()) == len(ids)

    assert service.is_running()
    service.send(signal.SIGTERM)
    assert service.wait_exit(timeout=10) == 0
    assert service.stdout == ""
    ws.log.settle()
    # One line per DCU and per failed mail; the accepted mail leaves no trace.
    assert len(ws.log.matching(r"is DOWN")) == len(ids)
    assert len(ws.log.matching(r"^Cannot send email")) == 2
    # The stop tried the two failed mails once more, as one mail, and `mail` took it.
    assert len(ws.mail.calls()) == len(ids) + 1
    assert ws.log.matching(r"notifications not sent") == []
