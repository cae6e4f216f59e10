"""ostiar-status --check --expiry DAYS against a status socket of the test's own that serves
canned /dcus and /metrics documents, so that each time stamp is chosen: what runs out within the
horizon makes the check WARNING, what already has makes it CRITICAL, the worse of that and the
DCUs' own verdict wins, and the line names each, soonest first."""

from __future__ import annotations

import time
from pathlib import Path

import pytest
from status_fixtures import FakeStatusSocket

DAY = 86400


def dcu(dcu_id: str, state: str = "Up") -> dict:
    return {"id": dcu_id, "state": state, "last_seen": None, "seconds_since_heartbeat": 5,
            "door_timeout": 5, "last_address": None, "notify": True}


def metrics_text(server: float | None = None, ca: float | None = None,
                 crl: float | None = None, dcus: dict[str, float] | None = None) -> str:
    """A /metrics document with the expiry series given, as time stamps."""
    lines = ["# TYPE ostiar_dcus gauge", 'ostiar_dcus{state="Up"} 1']
    for name, value in (("ostiar_server_certificate_expiry_timestamp_seconds", server),
                        ("ostiar_ca_certificate_expiry_timestamp_seconds", ca),
                        ("ostiar_crl_next_update_timestamp_seconds", crl)):
        if value is not None:
            lines += [f"# TYPE {name} gauge", f"{name} {value:.3f}"]
    lines.append("# TYPE ostiar_dcu_certificate_expiry_timestamp_seconds gauge")
    for dcu_id, value in (dcus or {}).items():
        escaped = dcu_id.replace("\\", "\\\\").replace('"', '\\"')
        lines.append(
            f'ostiar_dcu_certificate_expiry_timestamp_seconds{{id="{escaped}"}} {value:.3f}')
    return "\n".join(lines) + "\n"


@pytest.fixture
def status_bin(env_tool) -> Path:
    return env_tool("OSTIAR_STATUS_BIN")


@pytest.fixture
def serve(tmp_path: Path):
    """serve(dcus, metrics) -> the socket path; served until the test ends."""
    servers: list[FakeStatusSocket] = []

    def start(dcus: list[dict], metrics: str) -> Path:
        path = tmp_path / f"status-{len(servers)}.sock"
        server = FakeStatusSocket(path)
        server.dcus, server.metrics = dcus, metrics
        servers.append(server)
        return path

    yield start
    for server in servers:
        server.close()


# (name, DCUs, expiry series as days from now, DAYS, exit status, the line).
CASES = [
    ("nothing_within_the_horizon", [dcu("door-1")],
     dict(server=90, ca=900, crl=20, dcus={"door-1": 60}), 14,
     0, "OK - 1 DCU up; nothing expires within 14 d"),
    ("server_certificate_within", [dcu("door-1")],
     dict(server=10.5, ca=900, crl=40, dcus={"door-1": 60}), 30,
     1, "WARNING - 1 DCU up; server certificate expires in 10 d"),
    ("soonest_first_and_each_named", [dcu("door-1"), dcu("door-2")],
     dict(server=25.5, ca=900, crl=3.5, dcus={"door-1": 60, "door-2": 12.5}), 30,
     1, "WARNING - 2 DCUs up; revocation list's next update comes in 3 d, "
        "certificate of door-2 expires in 12 d, server certificate expires in 25 d"),
    ("an_expired_certificate_is_critical", [dcu("door-1"), dcu("door-2")],
     dict(server=90, ca=900, dcus={"door-1": -2.5, "door-2": 5.5}), 7,
     2, "CRITICAL - 2 DCUs up; certificate of door-1 expired 2 d ago, "
        "certificate of door-2 expires in 5 d"),
    ("a_list_past_its_next_update_is_critical", [dcu("door-1")],
     dict(server=90, ca=900, crl=-1.6), 7,
     2, "CRITICAL - 1 DCU up; revocation list's next update passed 38 h ago"),
    ("a_down_dcu_stays_critical_with_a_warning", [dcu("door-1", "Down"), dcu("door-2")],
     dict(server=5.5, ca=900), 7,
     2, "CRITICAL - 1 of 2 DCUs down: door-1; server certificate expires in 5 d"),
    ("no_series_nothing_to_say", [dcu("door-1")], {}, 30,
     0, "OK - 1 DCU up; nothing expires within 30 d"),
    ("a_label_with_quotes_is_read_whole", [dcu('a"b')],
     dict(server=90, ca=90, dcus={'a"b': 1.6}), 7,
     1, 'WARNING - 1 DCU up; certificate of a"b expires in 38 h'),
]


@pytest.mark.parametrize("name, dcus, expiry, days, status, line", CASES,
                         ids=[case[0] for case in CASES])
def test_check_expiry(run, status_bin, serve, name, dcus, expiry, days, status, line) -> None:
    now = time.time()
    stamps = {key: (now + value * DAY if key != "dcus" else
                    {dcu_id: now + days_left * DAY for dcu_id, days_left in value.items()})
              for key, value in expiry.items()}
    path = serve(dcus, metrics_text(**stamps))
    result = run([status_bin, "--socket", path, "--check", "--expiry", str(days)])
    summary, bar, performance = result.stdout.partition(" | ")
    assert (result.returncode, summary) == (status, line), result.describe()
    # The findings extend the summary; the DCUs' performance data stay as the plain check gives
    # them.
    plain = run([status_bin, "--socket", path, "--check"])
    assert bar and performance == plain.stdout.partition(" | ")[2], result.describe()


def test_without_expiry_the_check_ignores_the_series(run, status_bin, serve) -> None:
    now = time.time()
    path = serve([dcu("door-1")], metrics_text(server=now - DAY, dcus={"door-1": now - DAY}))
    result = run([status_bin, "--socket", path, "--check"])
    assert (result.returncode, result.stdout.partition(" | ")[0]) == (0, "OK - 1 DCU up"), \
        result.describe()


@pytest.mark.parametrize("args, message", [
    (["--expiry", "30"], "--expiry needs --check"),
    (["--metrics", "--expiry", "30"], "--expiry needs --check"),
    (["--check", "--expiry", "-1"], "--expiry needs a number of days, not '-1'"),
    (["--check", "--expiry", "3x"], "--expiry needs a number of days, not '3x'"),
    (["--check", "--expiry", ""], "--expiry needs a number of days, not ''"),
    (["--check", "--expiry"], "--expiry needs a value"),
])
def test_a_wrong_expiry_is_a_usage_error(run, status_bin, tmp_path, args, message) -> None:
    result = run([status_bin, "--socket", tmp_path / "none.sock", *args])
    output = result.stdout + result.stderr
    assert message in output, result.describe()
    # With --check a usage error is the check's UNKNOWN, else the usage status.
    assert result.returncode == (3 if "--check" in args else 2), result.describe()
