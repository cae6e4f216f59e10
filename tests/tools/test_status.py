"""ostiar-status against a stand-in status socket that serves a given list of DCUs: the monitoring
check (thresholds, performance data, the summary line and the long list, DCUs with notifications
off, one DCU) and how the table shows a DCU never heard from. The real service behind the socket
is the black-box tests' part; here the documents are exactly what each case needs."""

from __future__ import annotations

import time
from pathlib import Path
from typing import Iterator

import pytest
from status_fixtures import FakeStatusSocket

STATUS_BIN = "OSTIAR_STATUS_BIN"


@pytest.fixture
def fake(tmp_path: Path) -> Iterator[FakeStatusSocket]:
    server = FakeStatusSocket(tmp_path / "status.sock")
    yield server
    server.close()


@pytest.fixture(scope="session")
def status_bin(env_tool) -> Path:
    return env_tool(STATUS_BIN)


def dcu(id: str, state: str, seconds: int | None = None, notify: bool = True) -> dict:
    """One entry of /dcus as the service writes it."""
    entry = {"id": id, "state": state,
             "last_seen": None if seconds is None else "2026-03-05T14:03:22Z",
             "seconds_since_heartbeat": seconds, "door_timeout": 5, "last_address": None}
    if not notify:
        entry["notify"] = False
    return entry


UP = [dcu("door-1", "Up", 12), dcu("door-2", "Up", 3), dcu("door-3", "Up", 40)]


def with_states(*states: str) -> list[dict]:
    """door-1, door-2, ... in the given states; the Up and Down ones heard from 300 s ago."""
    return [dcu(f"door-{i}", state, None if state == "NotSeen" else 300)
            for i, state in enumerate(states, 1)]


CHECK_CASES = [
    # Defaults: critical at one Down, warning at one NotSeen; performance data after the bar.
    ("all up", UP, [],
     0, "OK - 3 DCUs up | up=3;;;0;3 down=0;;0;0;3 notseen=0;;;0;3 notup=0;0;;0;3"),
    ("one not seen", with_states("Up", "NotSeen", "Up"), [],
     1, "WARNING - 1 of 3 DCUs not seen: door-2"
        " | up=2;;;0;3 down=0;;0;0;3 notseen=1;;;0;3 notup=1;0;;0;3"),
    ("down and not seen", with_states("Down", "NotSeen", "Up", "Down"), [],
     2, "CRITICAL - 2 of 4 DCUs down: door-1, door-4; 1 not seen: door-2"
        " | up=1;;;0;4 down=2;;0;0;4 notseen=1;;;0;4 notup=3;0;;0;4"),
    # -c counts DCUs Down; below it, any DCU not Up still warns at the default -w 1.
    ("one down under -c 2", with_states("Up", "Down", "Up"), ["-c", "2"],
     1, "WARNING - 1 of 3 DCUs down: door-2"
        " | up=2;;;0;3 down=1;;1;0;3 notseen=0;;;0;3 notup=1;0;;0;3"),
    ("two down at -c 2", with_states("Down", "Down", "Up"), ["-c", "2"],
     2, "CRITICAL - 2 of 3 DCUs down: door-1, door-2"
        " | up=1;;;0;3 down=2;;1;0;3 notseen=0;;;0;3 notup=2;0;;0;3"),
    # -w counts DCUs not Up, Down and NotSeen together.
    ("under both thresholds", with_states("Down", "NotSeen", "Up", "Up"),
     ["--warning", "3", "--critical", "2"],
     0, "OK - 1 of 4 DCUs down: door-1; 1 not seen: door-2"
        " | up=2;;;0;4 down=1;;1;0;4 notseen=1;;;0;4 notup=2;2;;0;4"),
    ("warning reached by down and not seen together", with_states("Down", "NotSeen", "Up"),
     ["-w", "2", "-c", "5"],
     1, "WARNING - 1 of 3 DCUs down: door-1; 1 not seen: door-2"
        " | up=1;;;0;3 down=1;;4;0;3 notseen=1;;;0;3 notup=2;1;;0;3"),
    # A DCU with notifications off (a dismantled door) counts nowhere.
    ("notify off not counted",
     [dcu("door-1", "Up", 5), dcu("door-2", "Down", 900, notify=False),
      dcu("door-3", "NotSeen", notify=False)], [],
     0, "OK - 1 DCU up | up=1;;;0;1 down=0;;0;0;1 notseen=0;;;0;1 notup=0;0;;0;1"),
    ("every DCU notify off", [dcu("door-1", "Down", 900, notify=False)], [],
     0, "OK - 0 DCUs up | up=0;;;0;0 down=0;;0;0;0 notseen=0;;;0;0 notup=0;0;;0;0"),
    # One door: OK when Up, CRITICAL otherwise, UNKNOWN when the service does not know it.
    ("one DCU up", with_states("Down", "Up"), ["--dcu", "door-2"],
     0, "OK - door-2 Up, last heartbeat 5 min ago | up=1;;;0;1 heartbeat_age=300s;;;0;"),
    ("one DCU down", with_states("Down", "Up"), ["--dcu", "door-1"],
     2, "CRITICAL - door-1 Down, last heartbeat 5 min ago | up=0;;;0;1 heartbeat_age=300s;;;0;"),
    ("one DCU never seen", with_states("NotSeen"), ["--dcu", "door-1"],
     2, "CRITICAL - door-1 NotSeen, last heartbeat never | up=0;;;0;1"),
    ("one DCU down before its first heartbeat", [dcu("door-1", "Down")], ["--dcu", "door-1"],
     2, "CRITICAL - door-1 Down, last heartbeat never | up=0;;;0;1"),
    ("one DCU with notify off is still checked", [dcu("door-1", "Down", 60, notify=False)],
     ["--dcu", "door-1"],
     2, "CRITICAL - door-1 Down, last heartbeat 60 s ago | up=0;;;0;1 heartbeat_age=60s;;;0;"),
    ("one DCU not configured", UP, ["--dcu", "door-4"],
     3, "UNKNOWN - DCU door-4 is not configured"),
]


@pytest.mark.parametrize("dcus, args, status, output",
                         [case[1:] for case in CHECK_CASES], ids=[c[0] for c in CHECK_CASES])
def test_check(run, status_bin, fake, dcus, args, status, output) -> None:
    fake.dcus = dcus
    result = run([status_bin, "--socket", fake.path, "--check", *args])
    assert (result.returncode, result.stdout) == (status, output + "\n"), result.describe()


STANDBY_CASES = [
    # The standby of a pair serves no DCU: every door down there is not its alarm.
    ("standby, every DCU down", "ostiar_serving 0\n", with_states("Down", "Down", "NotSeen"), [],
     0, "OK - standing by: 3 DCUs known | known=3;;;0;"),
    ("standby, one door asked for", "ostiar_serving 0\n", with_states("Down"),
     ["--dcu", "door-1"], 0, "OK - standing by: 1 DCU known | known=1;;;0;"),
    ("standby, thresholds do not apply", "ostiar_serving 0\n", with_states("Down"),
     ["-c", "1", "-w", "1"], 0, "OK - standing by: 1 DCU known | known=1;;;0;"),
    # The serving host checks its DCUs as ever.
    ("serving", "ostiar_serving 1\n", with_states("Down", "Up"), [],
     2, "CRITICAL - 1 of 2 DCUs down: door-1"
        " | up=1;;;0;2 down=1;;0;0;2 notseen=0;;;0;2 notup=1;0;;0;2"),
]


@pytest.mark.parametrize("metrics, dcus, args, status, output",
                         [case[1:] for case in STANDBY_CASES],
                         ids=[c[0] for c in STANDBY_CASES])
def test_check_on_a_standby(run, status_bin, fake, metrics, dcus, args, status,
                            output) -> None:
    fake.metrics = metrics
    fake.dcus = dcus
    result = run([status_bin, "--socket", fake.path, "--check", *args])
    assert (result.returncode, result.stdout) == (status, output + "\n"), result.describe()


def test_check_on_a_standby_still_warns_of_expiring_certificates(run, status_bin, fake) -> None:
    # 10 days from now, with a 30-day limit: the standby cannot take over with it for long.
    expiry = int(time.time()) + 10 * 86400
    fake.metrics = ("ostiar_serving 0\n"
                    f"ostiar_server_certificate_expiry_timestamp_seconds {expiry}\n")
    fake.dcus = with_states("Down")
    result = run([status_bin, "--socket", fake.path, "--check", "--expiry", "30"])
    assert result.returncode == 1, result.describe()
    assert result.stdout.startswith("WARNING - standing by: 1 DCU known"), result.describe()


def test_check_names_a_few_and_lists_the_rest_below(run, status_bin, fake) -> None:
    states = ["Down"] * 250 + ["NotSeen"] * 2 + ["Up"] * 48
    fake.dcus = with_states(*states)
    fake.dcus.append(dcu("door-off", "Down", 30, notify=False))
    result = run([status_bin, "--socket", fake.path, "--check"])
    assert result.returncode == 2, result.describe()
    summary, *details = result.stdout.splitlines()
    assert summary == (
        "CRITICAL - 250 of 300 DCUs down: door-1, door-2, door-3, door-4, door-5 and 245 more;"
        " 2 not seen: door-251, door-252"
        " | up=48;;;0;300 down=250;;0;0;300 notseen=2;;;0;300 notup=252;0;;0;300")
    # Every counted DCU that is not Up, Down first, one a line; none of those Up or left out.
    assert details == (
        [f"door-{i} Down, last heartbeat 5 min ago" for i in range(1, 251)]
        + ["door-251 NotSeen, last heartbeat never", "door-252 NotSeen, last heartbeat never"])


def test_check_without_a_list_below_while_every_name_fits(run, status_bin, fake) -> None:
    fake.dcus = with_states("Down", "Down", "Down", "Down", "Down", "NotSeen", "NotSeen")
    result = run([status_bin, "--socket", fake.path, "--check"])
    assert result.stdout.splitlines() == [
        "CRITICAL - 5 of 7 DCUs down: door-1, door-2, door-3, door-4, door-5;"
        " 2 not seen: door-6, door-7"
        " | up=0;;;0;7 down=5;;0;0;7 notseen=2;;;0;7 notup=7;0;;0;7"], result.describe()


# An id is shown as it is, except what would break the output: a line break or the bar that
# starts the performance data.
def test_check_keeps_ids_from_breaking_its_output(run, status_bin, fake) -> None:
    fake.dcus = [dcu("a|b", "Down", 10), dcu("c\nd", "NotSeen")]
    result = run([status_bin, "--socket", fake.path, "--check"])
    assert result.stdout == (
        "CRITICAL - 1 of 2 DCUs down: a?b; 1 not seen: c?d"
        " | up=0;;;0;2 down=1;;0;0;2 notseen=1;;;0;2 notup=2;0;;0;2\n"), result.describe()


USAGE_CASES = [
    (["-w", "0"], "-w needs a whole number of DCUs, 1 or more"),
    (["-c", "x"], "-c needs a whole number of DCUs, 1 or more"),
    (["--critical", "-1"], "--critical needs a whole number of DCUs, 1 or more"),
    (["-w", "2x"], "-w needs a whole number of DCUs, 1 or more"),
    (["-w", "99999999999999999999"], "-w needs a whole number of DCUs, 1 or more"),
    (["--dcu", ""], "--dcu needs a DCU id"),
    (["--dcu", "door-1", "-c", "2"], "--dcu excludes -w and -c"),
]


@pytest.mark.parametrize("args, message", USAGE_CASES)
def test_check_usage_errors_are_unknown(run, status_bin, fake, args, message) -> None:
    fake.dcus = UP
    result = run([status_bin, "--socket", fake.path, "--check", *args])
    assert (result.returncode, result.stdout) == (3, f"UNKNOWN - {message}\n"), result.describe()


@pytest.mark.parametrize("args", [["-w", "1"], ["-c", "1"], ["--dcu", "door-1"]])
def test_check_options_need_check(run, status_bin, fake, args) -> None:
    fake.dcus = UP
    result = run([status_bin, "--socket", fake.path, *args])
    assert result.returncode == 2, result.describe()
    assert result.stderr.startswith("ostiar-status: -w, -c and --dcu need --check\n")


def test_table_shows_never_for_a_dcu_never_heard_from(run, status_bin, fake) -> None:
    fake.dcus = [dcu("door-1", "NotSeen"), dcu("door-2", "Down"), dcu("door-3", "Down", 300),
                 dcu("door-4", "Up", 7)]
    result = run([status_bin, "--socket", fake.path])
    assert result.returncode == 0, result.describe()
    rows = [line.split() for line in result.stdout.splitlines()[1:5]]
    assert rows == [
        ["door-1", "NotSeen", "never", "-"],
        ["door-2", "Down", "never", "-"],
        ["door-3", "Down", "5", "min", "ago", "-"],
        ["door-4", "Up", "7", "s", "ago", "-"],
    ], result.stdout


def admission_rule(stage: str, reason: str, limit: int, unit: str, action: str,
                   refused: int | None, exemption: str | None = None) -> dict:
    """One rule of /admission as the service writes it."""
    return {"stage": stage, "resource": "whatever it bounds", "limit": limit, "unit": unit,
            "exemption": exemption, "action": action, "reason": reason, "refused": refused}


def test_admission_shows_each_rule_with_its_limit_action_and_refusals(run, status_bin,
                                                                      fake) -> None:
    fake.admission = {"capacity": 1024, "stall_ms": 1000, "rules": [
        admission_rule("accept", "worker_full", 25600, "connections", "pause_accepting", None),
        admission_rule("accept", "identified_reserve", 896, "connections", "close", 7,
                       "identified addresses"),
        admission_rule("handshake", "stalled_for\u001bwaiter", 256, "handshakes",
                       "displace_stalled", 3),
    ]}
    result = run([status_bin, "--socket", fake.path, "--admission"])
    assert result.returncode == 0, result.describe()
    lines = result.stdout.splitlines()
    assert lines[0] == "Admission: capacity 1024 connections, a handshake stalls after 1000 ms"
    assert lines[1].split() == ["STAGE", "REASON", "LIMIT", "UNIT", "ACTION", "REFUSED", "EXEMPT"]
    assert [line.split() for line in lines[2:]] == [
        ["accept", "worker_full", "25600", "connections", "pause_accepting", "-", "-"],
        ["accept", "identified_reserve", "896", "connections", "close", "7", "identified",
         "addresses"],
        ["handshake", "stalled_for?waiter", "256", "handshakes", "displace_stalled", "3", "-"],
    ], result.stdout


def test_admission_from_a_service_without_it_fails(run, status_bin, fake) -> None:
    result = run([status_bin, "--socket", fake.path, "--admission"])
    assert result.returncode == 1, result.describe()
    assert result.stderr.startswith("ostiar-status: "), result.stderr


def test_admission_excludes_the_other_outputs(run, status_bin, fake) -> None:
    result = run([status_bin, "--socket", fake.path, "--admission", "--json"])
    assert result.returncode == 2, result.describe()
    assert result.stderr.startswith(
        "ostiar-status: --json, --metrics, --admission, --check and --alive exclude each other\n")


def in_maintenance(entry: dict, until: str = "2027-01-05T18:00:00Z") -> dict:
    return {**entry, "maintenance_until": until}


MAINTENANCE_CHECK_CASES = [
    # A door in maintenance is told apart and never alarms, whatever its state.
    ("down in maintenance", [dcu("door-1", "Up", 5), in_maintenance(dcu("door-2", "Down", 900))],
     0, "OK - 1 DCU up; 1 in maintenance: door-2"
        " | up=1;;;0;1 down=0;;0;0;1 notseen=0;;;0;1 notup=0;0;;0;1 maintenance=1;;;0;"),
    ("beside one down", [dcu("door-1", "Down", 300), in_maintenance(dcu("door-2", "Up", 5)),
                         in_maintenance(dcu("door-3", "NotSeen"))],
     2, "CRITICAL - 1 of 1 DCU down: door-1; 2 in maintenance: door-2, door-3"
        " | up=0;;;0;1 down=1;;0;0;1 notseen=0;;;0;1 notup=1;0;;0;1 maintenance=2;;;0;"),
]


@pytest.mark.parametrize("dcus, status, output", [case[1:] for case in MAINTENANCE_CHECK_CASES],
                         ids=[c[0] for c in MAINTENANCE_CHECK_CASES])
def test_check_tells_doors_in_maintenance_apart(run, status_bin, fake, dcus, status,
                                                output) -> None:
    fake.dcus = dcus
    result = run([status_bin, "--socket", fake.path, "--check"])
    assert (result.returncode, result.stdout) == (status, output + "\n"), result.describe()


MIXED = [dcu("door-1", "Up", 7), dcu("door-2", "Down", 300), dcu("door-3", "NotSeen"),
         in_maintenance(dcu("door-4", "Down", 60))]

FILTER_CASES = [
    (["--down"], ["door-2", "door-4"]),
    (["--state", "Down"], ["door-2", "door-4"]),
    (["--state", "notseen"], ["door-3"]),
    (["--state", "UP"], ["door-1"]),
    (["--down", "--state", "down"], ["door-2", "door-4"]),
]


@pytest.mark.parametrize("args, ids", FILTER_CASES)
def test_table_filters_by_state(run, status_bin, fake, args, ids) -> None:
    fake.dcus = MIXED
    result = run([status_bin, "--socket", fake.path, *args], extra_env={"TZ": "UTC0"})
    assert result.returncode == 0, result.describe()
    lines = result.stdout.splitlines()
    assert lines[0].split()[:2] == ["ID", "STATE"]
    assert [line.split()[0] for line in lines[1:len(ids) + 1]] == ids, result.stdout
    assert lines[len(ids) + 1:len(ids) + 2] in ([], [""]), result.stdout
    if "door-4" in ids:
        assert "Down, maintenance until 2027-01-05 18:00" in result.stdout, result.stdout


def test_table_shows_maintenance_in_local_time(run, status_bin, fake) -> None:
    fake.dcus = [in_maintenance(dcu("door-1", "Up", 7))]
    result = run([status_bin, "--socket", fake.path], extra_env={"TZ": "OST-05:30"})
    assert result.returncode == 0, result.describe()
    assert result.stdout.splitlines()[1].split()[:6] == [
        "door-1", "Up,", "maintenance", "until", "2027-01-05", "23:30"], result.stdout


STATUS_USAGE_CASES = [
    (["--state", "Sideways"], "--state needs Up, Down or NotSeen, not 'Sideways'"),
    (["--down", "--state", "Up"], "--down and --state name one state"),
    (["--down", "--json"], "--down and --state filter the table alone"),
    (["maintenance"], "maintenance needs a DCU id"),
    (["maintenance", "door-1"], "maintenance needs either --until TIME or --end"),
    (["maintenance", "door-1", "--end", "--until", "2027-01-05 18:00"],
     "maintenance needs either --until TIME or --end"),
    (["maintenance", "door-1", "--until", "tomorrow"],
     "--until needs a local time 'YYYY-MM-DD HH:MM', not 'tomorrow'"),
    (["maintenance", "door-1", "--until", "2027-02-30 18:00"],
     "--until needs a local time 'YYYY-MM-DD HH:MM', not '2027-02-30 18:00'"),
    (["--end"], "--until and --end need maintenance ID"),
    (["maintenance", "door-1", "--end", "--json"],
     "maintenance excludes --json, --metrics, --admission, --check and --alive"),
    (["maintenance", "door-1", "door-2", "--end"], "unexpected argument 'door-2'"),
]


@pytest.mark.parametrize("args, message", STATUS_USAGE_CASES)
def test_usage_errors_of_the_filters_and_maintenance(run, status_bin, fake, args,
                                                     message) -> None:
    result = run([status_bin, "--socket", fake.path, *args])
    assert result.returncode == 2, result.describe()
    assert result.stderr.startswith(f"ostiar-status: {message}\n"), result.describe()
    assert fake.request_lines == []


MAINTENANCE_CASES = [
    # The local time, read in the tool's zone, travels as seconds since the epoch.
    (["door-3", "--until", "2027-01-05 18:00"], "UTC0",
     "POST /maintenance?dcu=door-3&until=1799172000 HTTP/1.1"),
    (["door-3", "--until", "2027-01-05T18:00:30"], "UTC0",
     "POST /maintenance?dcu=door-3&until=1799172030 HTTP/1.1"),
    (["door-3", "--until", "2027-01-05 18:00"], "OST-05:30",
     "POST /maintenance?dcu=door-3&until=1799152200 HTTP/1.1"),
    (["gate 7/é", "--end"], "UTC0", "POST /maintenance?dcu=gate%207%2F%C3%A9&end HTTP/1.1"),
]


@pytest.mark.parametrize("args, zone, request_line", MAINTENANCE_CASES)
def test_maintenance_posts_to_the_socket(run, status_bin, fake, args, zone,
                                         request_line) -> None:
    fake.maintenance = (200, "DCU door-3 in maintenance until 2027-01-05T18:00:00Z\n")
    result = run([status_bin, "--socket", fake.path, "maintenance", *args],
                 extra_env={"TZ": zone})
    assert (result.returncode, result.stdout) == (
        0, "DCU door-3 in maintenance until 2027-01-05T18:00:00Z\n"), result.describe()
    assert fake.request_lines == [request_line]


def test_maintenance_refused_by_the_service_fails(run, status_bin, fake) -> None:
    fake.maintenance = (404, "DCU door-9 is not configured\n")
    result = run([status_bin, "--socket", fake.path, "maintenance", "door-9", "--end"])
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", "ostiar-status: DCU door-9 is not configured\n"), result.describe()
