"""Who may open which door: the service decides card requests with access.toml and cards.csv
beside its configuration, at its local time (the tests' zone, UTC+05:30), and ostiar-cards explain
gives the same answer on the same directory. The files are built around the current local time:
one schedule open now, one closed now, validity ending yesterday and today. A reload swaps the
policy whole or, with a broken file, keeps the old one; a broken file refuses the start."""

from __future__ import annotations

import datetime
import os
import signal
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from config_file import Dcu
from https_client import Served, serve
from service_runner import SERVICE_TZ, SERVICE_UTC_OFFSET, Workspace
from syslog_collector import PRI_DEBUG, PRI_ERROR, PRI_INFO, PRI_WARNING

FATAL = 101
DCUS = [Dcu("door-1"), Dcu("door-2", door_timeout=10), Dcu("door-3"),
        Dcu("server-room", door_timeout=9)]
TIMEOUTS = {"door-1": 5, "door-2": 10, "door-3": 5, "server-room": 9}
HEADER = "card_uid,holder,groups,valid_from,valid_until,state\n"


def local_now() -> datetime.datetime:
    """The service's wall-clock time."""
    utc = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    return utc + SERVICE_UTC_OFFSET


def clear_of_midnight() -> datetime.datetime:
    """The local time, at least three minutes before the next local midnight: a test's dates
    ('today', 'yesterday') hold for the whole test. Waits at most three minutes."""
    now = local_now()
    midnight = datetime.datetime.combine(now.date() + datetime.timedelta(days=1),
                                         datetime.time())
    if midnight - now < datetime.timedelta(minutes=3):
        time.sleep((midnight - now).total_seconds() + 1)
        now = local_now()
    return now


def clock(moment: datetime.datetime) -> str:
    text = moment.strftime("%H:%M")
    return "24:00" if text == "00:00" else text


def hours_around(now: datetime.datetime, start: int, end: int) -> str:
    """A range from `start` to `end` minutes after now (before, when negative); it may pass
    midnight, and every day lists it, so whether it holds now does not depend on the date."""
    begin = (now + datetime.timedelta(minutes=start)).strftime("%H:%M")
    return f"{begin}-{clock(now + datetime.timedelta(minutes=end))}"


def access_toml(now: datetime.datetime, *, staff_doors=("door-1",), holiday=False) -> str:
    days = "['mon', 'tue', 'wed', 'thu', 'fri', 'sat', 'sun']"
    holidays = ""
    if holiday:
        dates = [(now.date() + datetime.timedelta(days=d)).isoformat() for d in (-1, 0, 1)]
        holidays = f"[holidays]\ndates = {dates!r}\n\n"
    doors = ", ".join(f"'{door}'" for door in staff_doors)
    return (
        f"[schedules.open_now]\ndays = {days}\nhours = ['{hours_around(now, -60, 60)}']\n\n"
        f"[schedules.closed_now]\ndays = {days}\nhours = ['{hours_around(now, 120, 180)}']\n\n"
        f"{holidays}"
        f"[groups.staff]\ndoors = [{doors}]\nschedule = 'open_now'\n\n"
        "[groups.late]\ndoors = ['door-1', 'door-2']\nschedule = 'closed_now'\n\n"
        "[groups.it]\ndoors = ['server-room']\nschedule = 'always'\n"
    )


def cards_csv(now: datetime.datetime, *, ann="active") -> str:
    today = now.date()
    yesterday = (today - datetime.timedelta(days=1)).isoformat()
    tomorrow = (today + datetime.timedelta(days=1)).isoformat()
    return HEADER + (
        f"ANN,Ann Smith,staff,,,{ann}\n"
        "LOU,Lou Late,late,,,active\n"
        "BOB,\"Jones, Bob\",staff,,,blocked\n"
        f"OLD,Old Timer,staff,,{yesterday},active\n"
        f"TESS,Tess Today,staff,,{today.isoformat()},active\n"
        f"SUE,Sue Soon,staff,{tomorrow},,active\n"
        "IRA,Ira Admin,it staff,,,active\n"
    )


def write_policy(ws: Workspace, access: str | None, cards: str | None) -> None:
    for name, text in (("access.toml", access), ("cards.csv", cards)):
        path = ws.work_dir / name
        if text is None:
            path.unlink(missing_ok=True)
        else:
            path.write_text(text)


@dataclass(frozen=True)
class Row:
    card: str
    dcu: str
    granted: bool
    reason: str

    def body(self) -> bytes:
        if self.granted:
            return b'{"cmd":"granted","timeout":%d}' % TIMEOUTS[self.dcu]
        return b'{"cmd":"denied","timeout":null}'


# The decisions of the files above now, on an ordinary day.
TODAY_ROWS = [
    Row("MASTER", "door-3", True, "master card"),
    Row("ANN", "door-1", True, "group staff"),
    Row("ANN", "door-3", False, "no group for this door"),
    Row("LOU", "door-1", False, "outside schedule closed_now"),
    Row("BOB", "door-1", False, "blocked"),
    Row("OLD", "door-1", False, "expired"),
    Row("TESS", "door-1", True, "group staff"),
    Row("SUE", "door-1", False, "not yet valid"),
    Row("IRA", "server-room", True, "group it"),
    Row("IRA", "door-1", True, "group staff"),
    Row("NOBODY", "door-1", False, "unknown card"),
]
# The same on a holiday: only 'always' and the master cards open.
HOLIDAY_ROWS = [
    Row("MASTER", "door-1", True, "master card"),
    Row("ANN", "door-1", False, "holiday"),
    Row("IRA", "server-room", True, "group it"),
    Row("IRA", "door-1", False, "holiday"),
    Row("LOU", "door-1", False, "outside schedule closed_now"),
]


def cards_bin() -> Path:
    """ostiar-cards of the same build as the service."""
    if "OSTIAR_CARDS_BIN" in os.environ:
        return Path(os.environ["OSTIAR_CARDS_BIN"])
    return Path(os.environ["OSTIAR_BIN"]).resolve().parent.parent / "tools" / "ostiar-cards"


def explain(ws: Workspace, row: Row, at: datetime.datetime) -> str:
    """ostiar-cards' first line for the row at the local minute `at`, in the service's zone."""
    result = subprocess.run(
        [cards_bin(), "explain", row.card, row.dcu, "--at", at.strftime("%Y-%m-%d %H:%M"),
         "-C", ws.work_dir],
        capture_output=True, text=True, timeout=30,
        env={"PATH": "/usr/bin:/bin", "TZ": SERVICE_TZ, "LANG": "C.UTF-8"})
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()[0]


def decision(served: Served) -> str:
    """The decision the service logged for the last card request: the n-th decision line for
    the n-th request, since a line may reach the log after its reply reached the client."""
    served.card_requests = getattr(served, "card_requests", 0) + 1
    line = served.wait_since(0, r"^Card decision: ", count=served.card_requests)[-1]
    assert line.pri == PRI_DEBUG
    return line.message.removeprefix("Card decision: ")


def ask(served: Served, row: Row, connection=None) -> tuple[bytes, str]:
    """The reply to the row's card at the row's DCU (on `connection` when given) and the
    decision the service logged."""
    target = f"/card_auth_req?card_uid={row.card}"
    if connection is None:
        response = served.client(f"{row.dcu}@127.0.0.1").get(target)
    else:
        response = connection.request("GET", target)
    assert response.status == 200
    return response.body, decision(served)


def assert_rows(served: Served, rows: list[Row]) -> None:
    """Each row as the service answers it and as ostiar-cards explains it at the same minute."""
    for row in rows:
        at = local_now()
        body, reason = ask(served, row)
        assert (body, reason) == (row.body(), row.reason), row
        expected = f"{'granted' if row.granted else 'denied'}: {row.reason}"
        assert explain(served.ws, row, at) == expected, row


def reload(served: Served) -> list[tuple[int, str]]:
    """SIGHUP; the reload's warnings, errors and summary line."""
    mark = served.mark()
    served.service.send(signal.SIGHUP)
    served.wait_since(mark, r"^(Configuration reloaded: |Reload failed; )", timeout=10)
    served.ws.log.settle()
    return [(line.pri, line.message) for line in served.since(mark)
            if line.pri in (PRI_ERROR, PRI_WARNING)
            or line.message.startswith("Configuration reloaded: ")]


def summary(policy: str = "") -> str:
    return ("Configuration reloaded: 4 DCUs (0 added, 0 removed, 0 changed), 1 granted cards "
            f"(+0 \u22120), revocation list 0 entries (+0){policy}")


def serve_site(ws: Workspace, now: datetime.datetime, **files) -> Served:
    write_policy(ws, access_toml(now, **files), cards_csv(now))
    return serve(ws, reload_on_sighup=True, granted=["MASTER"], dcus=DCUS)


def test_decisions_at_the_local_time_agree_with_ostiar_cards(ws: Workspace) -> None:
    now = clear_of_midnight()
    served = serve_site(ws, now)
    assert_rows(served, TODAY_ROWS)

    write_policy(ws, access_toml(now, holiday=True), cards_csv(now))
    assert reload(served) == [(PRI_INFO, summary(", access policy 7 cards in 3 groups"))]
    assert_rows(served, HOLIDAY_ROWS)


def test_a_reload_blocks_a_card_and_adds_a_door_to_a_group(ws: Workspace) -> None:
    now = clear_of_midnight()
    served = serve_site(ws, now)
    door_2 = served.client("door-2@127.0.0.1").http1()  # kept open across both reloads
    assert ask(served, Row("ANN", "door-2", False, ""), door_2) == (
        Row("ANN", "door-2", False, "").body(), "no group for this door")
    assert ask(served, Row("ANN", "door-1", True, "")) == (
        Row("ANN", "door-1", True, "").body(), "group staff")

    write_policy(ws, access_toml(now), cards_csv(now, ann="blocked"))
    assert reload(served) == [(PRI_INFO, summary(", access policy 7 cards in 3 groups"))]
    assert_rows(served, [Row("ANN", "door-1", False, "blocked"),
                         Row("TESS", "door-2", False, "no group for this door")])

    write_policy(ws, access_toml(now, staff_doors=("door-1", "door-2")), cards_csv(now))
    assert reload(served) == [(PRI_INFO, summary(", access policy 7 cards in 3 groups"))]
    assert ask(served, Row("ANN", "door-2", True, ""), door_2) == (
        Row("ANN", "door-2", True, "").body(), "group staff")
    assert_rows(served, [Row("TESS", "door-2", True, "group staff"),
                         Row("ANN", "door-1", True, "group staff")])
    door_2.close()


def test_a_broken_cards_csv_at_reload_keeps_the_old_policy(ws: Workspace) -> None:
    now = clear_of_midnight()
    served = serve_site(ws, now)
    write_policy(ws, access_toml(now), cards_csv(now, ann="blocked") + "ZED,Zed,nope,,,active\n")

    lines = reload(served)

    assert [pri for pri, _ in lines] == [PRI_ERROR, PRI_ERROR], lines
    assert lines[0][1] == "cards.csv:9: unknown group 'nope'"
    assert lines[1][1].startswith("Reload failed; still running with the configuration loaded")
    # Not a mix either: ANN, blocked in the refused file, is still granted.
    assert ask(served, Row("ANN", "door-1", True, ""))[1] == "group staff"
    assert ask(served, Row("IRA", "server-room", True, ""))[1] == "group it"


def test_a_door_outside_dcu_list_is_a_warning(ws: Workspace) -> None:
    now = clear_of_midnight()
    served = serve_site(ws, now, staff_doors=("door-1", "door-9"))
    assert served.ws.log.matching(
        r"^access\.toml:\d+: groups\.staff: door 'door-9' is not in dcu_list$")
    assert ask(served, Row("ANN", "door-1", True, ""))[1] == "group staff"


def test_without_access_toml_the_granted_list_decides_as_before(ws: Workspace) -> None:
    now = clear_of_midnight()
    # cards.csv alone is not read.
    write_policy(ws, None, cards_csv(now))
    served = serve(ws, reload_on_sighup=True, granted=["MASTER"], dcus=DCUS)
    assert_rows(served, [Row("MASTER", "door-2", True, "master card"),
                         Row("ANN", "door-1", False, "unknown card"),
                         Row("IRA", "server-room", False, "unknown card")])
    assert reload(served) == [(PRI_INFO, summary())], "the reload line as it always was"


@pytest.mark.parametrize("name, break_it, diagnostic", [
    ("cards.csv", lambda text: text + "ZED,Zed,staff nope,,,active\n",
     "cards.csv:9: unknown group 'nope'"),
    ("cards.csv", lambda text: text + "ANN,Ann Again,staff,,,active\n",
     "cards.csv:9: card 'ANN' is already on line 2"),
    ("access.toml", lambda text: text.replace("schedule = 'closed_now'", "schedule = 'nights'"),
     "access.toml:15: groups.late: schedule 'nights' is not defined"),
])
def test_a_broken_file_refuses_the_start(ws: Workspace, name, break_it, diagnostic) -> None:
    now = clear_of_midnight()
    write_policy(ws, access_toml(now), cards_csv(now))
    path = ws.work_dir / name
    path.write_text(break_it(path.read_text()))
    ws.write_config(granted=["MASTER"], dcus=DCUS)

    service = ws.start()

    status = service.wait_exit(timeout=10)
    assert status == FATAL, f"exit {status}; stderr: {service.stderr!r}"
    assert service.stderr.strip() == diagnostic


def resident_kib(served: Served) -> int:
    """The service's resident memory."""
    for line in Path(f"/proc/{served.service.pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Rss:"):
            return int(line.split()[1])
    raise AssertionError("no Rss in smaps_rollup")


def test_a_reload_frees_the_policy_it_replaces(ws: Workspace, sanitizer_allocator: bool) -> None:
    """The policy read at start-up, too, is freed once a reload replaces it: 200,000 cards,
    most of the service's memory, come back to the system when a small cards.csv replaces
    them."""
    if sanitizer_allocator:
        pytest.skip("a sanitizer's allocator keeps freed memory; the figure is glibc's heap")
    now = clear_of_midnight()
    many = HEADER + "".join(f"C{i:07d},Holder {i:07d} of the site,staff late it,,,active\n"
                            for i in range(200_000))
    write_policy(ws, access_toml(now), many)
    served = serve(ws, reload_on_sighup=True, granted=["MASTER"], dcus=DCUS)
    with_many = resident_kib(served)

    write_policy(ws, access_toml(now), cards_csv(now))
    assert reload(served) == [(PRI_INFO, summary(", access policy 7 cards in 3 groups"))]

    after = resident_kib(served)
    assert after < with_many // 2, f"{after} KiB resident after the reload, {with_many} before"
