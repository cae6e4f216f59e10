"""Black-box tests of ostiar-cards: the check of the access files, the questions it answers
(explain, doors, cards) and the changes it writes to cards.csv."""

from __future__ import annotations

import datetime
import os
import stat
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "blackbox"))
from config_file import Dcu, render_config  # noqa: E402

ACCESS_TOML = """\
[schedules.office]
days = ['mon', 'tue', 'wed', 'thu', 'fri']
hours = ['07:00-12:30', '13:00-19:00']

[schedules.night]
days = ['fri']
hours = ['22:00-06:00']

[schedules.never]
days = []
hours = ['08:00-09:00']

[holidays]
dates = ['2027-12-24', '2027-12-25']

[groups.staff]
doors = ['door-1', 'door-2']
schedule = 'office'

[groups.it]
doors = ['server-room']
schedule = 'always'

[groups.guards]
doors = ['*']
schedule = 'night'

[groups.empty]
doors = ['door-1']
schedule = 'never'
"""

HEADER = "card_uid,holder,groups,valid_from,valid_until,state\n"
CARDS_CSV = HEADER + (
    "ANN,Ann Smith,staff it,2027-01-01,2027-06-30,active\n"
    'BOB,"Jones, Bob",staff,,,blocked\n'
    "GUARD,Gail Guard,guards,,,active\n"
    "C17,Contractor 17,staff,,2020-01-31,active\n"
    "NEW,New Hire,staff,2027-02-01,,active\n"
)
DCUS = ["door-1", Dcu("door-2", door_timeout=9), "server-room"]


@pytest.fixture
def cards_tool(env_tool) -> Path:
    return env_tool("OSTIAR_CARDS_BIN")


@pytest.fixture
def site(workdir: Path) -> Path:
    """A working directory: a configuration with one master card and three DCUs, the access
    policy above and its cards."""
    (workdir / "ostiar_conf.toml").write_text(
        render_config(ip="127.0.0.1", port=1, granted=["MASTER"], dcus=DCUS))
    (workdir / "access.toml").write_text(ACCESS_TOML)
    (workdir / "cards.csv").write_text(CARDS_CSV)
    return workdir


@pytest.fixture
def cards(run, cards_tool, site):
    """cards(*args) runs ostiar-cards on the site (-C) and returns its Result."""
    def invoke(*args: str, **kwargs):
        return run([cards_tool, *args, "-C", site], **kwargs)
    return invoke


def test_check_reports_what_a_site_gets_wrong_without_refusing_it(cards, site) -> None:
    (site / "access.toml").write_text(ACCESS_TOML.replace("['door-1', 'door-2']",
                                                          "['door-1', 'door-2', 'door-9']"))
    result = cards("check")
    assert result.returncode == 0, result.describe()
    assert "ostiar-cards: the access policy is OK (4 warnings)" in result.stdout
    assert "access.toml: 3 schedules, 2 holidays, 4 groups" in result.stdout
    assert "cards.csv: 5 cards" in result.stdout
    warnings = [line for line in result.stderr.splitlines() if line.startswith("warning: ")]
    assert warnings == [
        "warning: access.toml:17: groups.staff: door 'door-9' is not in dcu_list",
        "warning: access.toml:9: schedule 'never' is never open",
        "warning: access.toml:28: group 'empty' has no cards",
        "warning: cards.csv:5: card 'C17' (Contractor 17) has expired: it was valid until "
        "2020-01-31",
    ], result.describe()

    strict = cards("check", "--strict")
    assert strict.returncode == 1, strict.describe()
    assert "error: access.toml:17: groups.staff: door 'door-9' is not in dcu_list" in strict.stderr
    assert "the access policy is not OK (1 error, 3 warnings)" in strict.stderr


@pytest.mark.parametrize("name, text, diagnostic", [
    ("cards.csv", CARDS_CSV + "ZED,Zed,staff nope,,,active\n", "cards.csv:7: unknown group 'nope'"),
    ("cards.csv", CARDS_CSV + "ANN,Ann Again,staff,,,active\n",
     "cards.csv:7: card 'ANN' is already on line 2"),
    ("cards.csv", CARDS_CSV + "ZED,Zed,staff,,\n", "cards.csv:7: 5 fields, expected 6"),
    ("cards.csv", CARDS_CSV + "ZED,Zed,staff,2027-13-01,,active\n",
     "cards.csv:7: valid_from '2027-13-01' is not a date YYYY-MM-DD"),
    ("access.toml", ACCESS_TOML.replace("'07:00-12:30'", "'07:00-12:60'"),
     "access.toml:3: schedules.office: '07:00-12:60' is not a time range"),
    ("access.toml", ACCESS_TOML.replace("schedule = 'night'", "schedule = 'nights'"),
     "access.toml:26: groups.guards: schedule 'nights' is not defined"),
    ("access.toml", ACCESS_TOML.replace("'fri']\nhours = ['22", "'friday']\nhours = ['22"),
     "access.toml:6: schedules.night: 'friday' is not a day"),
])
def test_check_refuses_what_the_service_would_refuse(cards, site, name, text, diagnostic) -> None:
    (site / name).write_text(text)
    result = cards("check")
    assert result.returncode == 1, result.describe()
    assert f"error: ostiar would refuse to start or to reload: {diagnostic}" in result.stderr, \
        result.describe()


def test_without_access_toml_the_master_cards_decide_alone(cards, site) -> None:
    (site / "access.toml").unlink()
    result = cards("check")
    assert result.returncode == 0, result.describe()
    assert "no access.toml: the master cards alone open the doors" in result.stdout
    assert "warning: cards.csv is not read without access.toml" in result.stderr
    assert cards("explain", "MASTER", "door-1").stdout.startswith("granted: master card\n")
    assert cards("explain", "ANN", "server-room").stdout.startswith("denied: unknown card\n")
    refused = cards("block", "ANN")
    assert refused.returncode == 1
    assert "there is no access.toml" in refused.stderr
    assert (site / "cards.csv").read_text() == CARDS_CSV


@pytest.mark.parametrize("card, dcu, at, answer", [
    ("MASTER", "door-2", "2027-12-25 03:00", "granted: master card"),
    ("ANN", "door-1", "2027-01-04 07:00", "granted: group staff"),
    ("ANN", "door-1", "2027-01-04 12:30", "denied: outside schedule office"),
    ("ANN", "server-room", "2027-01-03 03:00", "granted: group it"),
    ("ANN", "server-room", "2026-12-31 23:59", "denied: not yet valid"),
    ("ANN", "server-room", "2027-06-30 23:59", "granted: group it"),
    ("ANN", "server-room", "2027-07-01 00:00", "denied: expired"),
    ("ANN", "door-1", "2027-06-01 14:00", "granted: group staff"),
    ("NEW", "door-2", "2027-12-24 09:00", "denied: holiday"),
    ("NEW", "door-2", "2027-12-24 06:00", "denied: outside schedule office"),
    ("NEW", "server-room", "2027-12-27 09:00", "denied: no group for this door"),
    ("BOB", "door-1", "2027-01-04 09:00", "denied: blocked"),
    ("GUARD", "server-room", "2027-01-09 05:59", "granted: group guards"),
    ("GUARD", "server-room", "2027-01-09 06:00", "denied: outside schedule night"),
    ("nobody", "door-1", "2027-01-04 09:00", "denied: unknown card"),
    ("ann", "door-1", "2027-01-04 09:00", "denied: unknown card"),
])
def test_explain_gives_the_decision_and_its_reason(cards, card, dcu, at, answer) -> None:
    result = cards("explain", card, dcu, "--at", at)
    assert result.returncode == 0, result.describe()
    assert result.stdout.splitlines()[0] == answer, result.describe()


def test_explain_tells_the_holder_and_the_door_time(cards) -> None:
    result = cards("explain", "BOB", "door-2", "--at", "2027-01-04 09:00")
    assert result.stdout.splitlines() == [
        "denied: blocked", "holder: Jones, Bob", "at: door-2 2027-01-04 09:00 (mon)"]
    granted = cards("explain", "NEW", "door-2", "--at", "2027-03-01 09:00")
    assert "door open: 9 s" in granted.stdout.splitlines()


def test_explain_decides_now_on_the_local_clock(cards, site) -> None:
    today = datetime.date.today()
    yesterday = today - datetime.timedelta(days=1)
    (site / "cards.csv").write_text(
        HEADER + f"NOW,Now,it,{today},{today},active\nWAS,Was,it,,{yesterday},active\n"
        f"SOON,Soon,it,{today + datetime.timedelta(days=1)},,active\n")
    assert cards("explain", "NOW", "server-room").stdout.startswith("granted: group it\n")
    assert cards("explain", "WAS", "server-room").stdout.startswith("denied: expired\n")
    assert cards("explain", "SOON", "server-room").stdout.startswith("denied: not yet valid\n")


def test_a_dcu_outside_dcu_list_gets_no_decision(cards) -> None:
    result = cards("explain", "MASTER", "door-9")
    assert result.returncode == 1
    assert "DCU 'door-9' is not in dcu_list" in result.stderr
    assert result.stdout == ""


def test_doors_lists_the_dcus_a_card_opens_and_when(cards) -> None:
    office = "office (mon tue wed thu fri 07:00-12:30 13:00-19:00; closed on holidays)"
    assert cards("doors", "ANN").stdout.splitlines() == [
        "ANN (Ann Smith): active, valid from 2027-01-01 until 2027-06-30",
        f"door-1\tstaff\t{office}", f"door-2\tstaff\t{office}", "server-room\tit\talways"]
    night = "night (fri 22:00-06:00; closed on holidays)"
    assert cards("doors", "GUARD").stdout.splitlines()[1:] == [
        f"door-1\tguards\t{night}", f"door-2\tguards\t{night}", f"server-room\tguards\t{night}"]
    assert cards("doors", "BOB").stdout == "BOB (Jones, Bob): blocked, valid without end\n"
    assert cards("doors", "MASTER").stdout == "MASTER: master card: every DCU, at every time\n"
    unknown = cards("doors", "NOBODY")
    assert unknown.returncode == 1 and "card 'NOBODY' is neither" in unknown.stderr


def test_cards_lists_who_opens_a_door_at_a_time(cards) -> None:
    result = cards("cards", "door-1", "--at", "2027-03-05 22:30")
    assert result.returncode == 0, result.describe()
    assert result.stdout.splitlines() == [
        "MASTER\t\tmaster card", "GUARD\tGail Guard\tgroup guards"]
    day = cards("cards", "door-1", "--at", "2027-03-05 09:00").stdout.splitlines()
    assert day == ["MASTER\t\tmaster card", "ANN\tAnn Smith\tgroup staff",
                   "NEW\tNew Hire\tgroup staff"]
    assert "3 cards open door-1 at 2027-03-05 09:00 (fri)" in cards(
        "cards", "door-1", "--at", "2027-03-05 09:00").stderr


def test_changes_rewrite_cards_csv_keeping_its_mode_and_other_rows(cards, site) -> None:
    path = site / "cards.csv"
    # A row in the file's own quoting stays as it is written when another row changes.
    path.write_text(CARDS_CSV.replace("GUARD,Gail Guard,", 'GUARD,"Gail Guard",'))
    os.chmod(path, 0o640)
    inode = path.stat().st_ino

    blocked = cards("block", "ANN")
    assert blocked.returncode == 0, blocked.describe()
    assert blocked.stdout.splitlines() == [
        "changed ANN: state 'active' -> 'blocked'", "cards.csv: 0 added, 0 removed, 1 changed"]
    text = path.read_text()
    assert "ANN,Ann Smith,staff it,2027-01-01,2027-06-30,blocked\n" in text
    assert 'GUARD,"Gail Guard",guards,,,active\n' in text
    assert stat.S_IMODE(path.stat().st_mode) == 0o640
    assert path.stat().st_ino != inode, "the file is replaced, not written in place"
    assert cards("explain", "ANN", "server-room", "--at", "2027-02-01 10:00").stdout.startswith(
        "denied: blocked")

    assert cards("unblock", "ANN").stdout.splitlines()[0] == (
        "changed ANN: state 'blocked' -> 'active'")
    added = cards("add", "ZED", "--holder", "Zed, Z.", "--groups", "staff it", "--from",
                  "2027-02-01", "--until", "2027-02-28")
    assert added.stdout.splitlines() == ["added ZED (Zed, Z.)",
                                         "cards.csv: 1 added, 0 removed, 0 changed"]
    assert path.read_text().endswith('ZED,"Zed, Z.",staff it,2027-02-01,2027-02-28,active\n')
    assert cards("explain", "ZED", "server-room", "--at", "2027-02-28 23:59").stdout.startswith(
        "granted: group it")
    removed = cards("remove", "C17")
    assert removed.stdout.splitlines()[0] == "removed C17 (Contractor 17)"
    assert "C17" not in path.read_text()
    assert cards("block", "BOB").stdout == "cards.csv: no change\n"
    assert not [p for p in site.iterdir() if p.name.startswith(".cards.csv")], "a temporary left"


@pytest.mark.parametrize("args, message", [
    (["add", "ANN"], "card 'ANN' is already in cards.csv (line 2)"),
    (["add", "ZED", "--groups", "stafff"], "cards.csv:7: unknown group 'stafff'"),
    (["add", "ZED", "--until", "2027-02-30"], "valid_until '2027-02-30' is not a date"),
    (["add", "ZED", "--from", "2027-03-01", "--until", "2027-02-01"],
     "valid_until is before valid_from"),
    (["block", "NOBODY"], "card 'NOBODY' is not in cards.csv"),
    (["remove", "NOBODY"], "card 'NOBODY' is not in cards.csv"),
])
def test_a_change_that_would_not_load_leaves_the_file_as_it_was(cards, site, args,
                                                                message) -> None:
    result = cards(*args)
    assert result.returncode == 1, result.describe()
    assert message in result.stderr, result.describe()
    assert (site / "cards.csv").read_text() == CARDS_CSV


def test_a_first_cards_csv_takes_the_owner_and_mode_of_access_toml(cards, site) -> None:
    (site / "cards.csv").unlink()
    os.chmod(site / "access.toml", 0o604)
    result = cards("add", "ZED", "--groups", "it")
    assert result.returncode == 0, result.describe()
    assert (site / "cards.csv").read_text() == HEADER + "ZED,,it,,,active\n"
    assert stat.S_IMODE((site / "cards.csv").stat().st_mode) == 0o604


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file another owner needs root")
def test_a_change_keeps_the_owner_of_cards_csv(cards, site) -> None:
    path = site / "cards.csv"
    os.chown(path, 65534, 65534)
    assert cards("block", "ANN").returncode == 0
    assert (path.stat().st_uid, path.stat().st_gid) == (65534, 65534)


def test_import_replaces_the_file_and_tells_each_change(cards, site, tmp_path) -> None:
    export = tmp_path / "export.csv"
    export.write_bytes((HEADER + "ANN,Ann Smith,staff,2027-01-01,2027-12-31,active\r\n"
                        '"BOB","Jones, Bob",staff,,,blocked\r\n'
                        "ZED,Zed,it,,,active\r\n").encode())
    result = cards("import", str(export))
    assert result.returncode == 0, result.describe()
    assert result.stdout.splitlines() == [
        "changed ANN: groups 'staff it' -> 'staff', valid_until '2027-06-30' -> '2027-12-31'",
        "added ZED (Zed)",
        "removed GUARD (Gail Guard)",
        "removed C17 (Contractor 17)",
        "removed NEW (New Hire)",
        "cards.csv: 1 added, 3 removed, 1 changed",
    ]
    assert (site / "cards.csv").read_bytes() == export.read_bytes()

    broken = tmp_path / "broken.csv"
    broken.write_text(HEADER + "A,Ann,staff,,,active\nA,Ann,staff,,,active\n")
    refused = cards("import", str(broken))
    assert refused.returncode == 1
    assert "cards.csv:3: card 'A' is already on line 2" in refused.stderr
    assert (site / "cards.csv").read_bytes() == export.read_bytes()


def _fake_systemctl(tmp_path: Path, status: int) -> tuple[dict[str, str], Path]:
    """A PATH whose systemctl records its arguments and exits with `status`."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    record = tmp_path / "systemctl.args"
    script = bin_dir / "systemctl"
    script.write_text(f"#!/bin/sh\necho \"$@\" >> '{record}'\nexit {status}\n")
    script.chmod(0o755)
    return {"PATH": f"{bin_dir}:{os.environ['PATH']}"}, record


def test_reload_asks_systemd_to_reload_the_service(cards, site, tmp_path) -> None:
    env, record = _fake_systemctl(tmp_path, 0)
    result = cards("block", "ANN", "--reload", extra_env=env)
    assert result.returncode == 0, result.describe()
    assert record.read_text() == "reload ostiar\n"
    assert result.stdout.splitlines()[-1] == "ostiar reloads"
    # Without --reload, nothing is asked.
    assert cards("unblock", "ANN", extra_env=env).returncode == 0
    assert record.read_text() == "reload ostiar\n"


def test_a_failed_reload_is_an_error_after_the_file_is_written(cards, site, tmp_path) -> None:
    env, _ = _fake_systemctl(tmp_path, 1)
    result = cards("remove", "C17", "--reload", extra_env=env)
    assert result.returncode == 1
    assert "systemctl reload ostiar exited with status 1" in result.stderr
    assert "C17" not in (site / "cards.csv").read_text()


@pytest.mark.parametrize("args, message", [
    ([], "a command is needed"),
    (["open"], "unknown command 'open'"),
    (["explain", "ANN"], "explain takes 2 arguments, not 1"),
    (["check", "--reload"], "check takes no option --reload"),
    (["explain", "ANN", "door-1", "--at", "2027-01-04"], "--at needs a local time"),
    (["explain", "ANN", "door-1", "--at"], "--at needs a value"),
])
def test_usage_errors(run, cards_tool, site, args, message) -> None:
    result = run([cards_tool, *args], cwd=site)
    assert result.returncode in (1, 2), result.describe()
    assert message in result.stderr, result.describe()
