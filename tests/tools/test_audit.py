"""ostiar-audit against trails written here with Python's sqlite3, in the schema its manual page
documents (read from the page itself) and with the chain as the page describes it: so the page is
enough to write a trail the tool reads and verifies. The two questions a site asks every week are
one command each; verify finds a changed and a deleted row; the tool reads while another
connection writes, and binds what it is given."""

from __future__ import annotations

import csv
import hashlib
import io
import json
import re
import sqlite3
import struct
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest
from conftest import run_command
from test_package import MAN_DIR

AUDIT_BIN = "OSTIAR_AUDIT_BIN"
# Times are read and shown in the host's zone; the cases are written for Berlin (UTC+1 in winter).
ZONE = {"TZ": "Europe/Berlin"}

# The columns in table order, as the page lists them in its schema.
SCHEMA = MAN_DIR / "ostiar-audit.1"


def documented_schema() -> str:
    text = SCHEMA.read_text()
    block = text.split('.\\" schema:begin\n', 1)[1].split('.\\" schema:end\n', 1)[0]
    return block.replace("\\-", "-")


def documented_columns() -> list[str]:
    table = documented_schema().split("CREATE TABLE IF NOT EXISTS audit_trail (", 1)[1]
    table = table.split(") STRICT;", 1)[0]
    return [line.split()[0] for line in table.strip().splitlines()
            if not line.strip().startswith("UNIQUE")]


COLUMNS = documented_columns()


def encode(row: dict) -> bytes:
    """The page's encoding: every column but hash, in table order, tagged."""
    out = b""
    for column in COLUMNS:
        if column == "hash":
            continue
        value = row.get(column)
        if value is None:
            out += b"\x00"
        elif isinstance(value, int):
            out += b"\x01" + struct.pack(">q", value)
        else:
            data = value.encode()
            out += b"\x02" + struct.pack(">Q", len(data)) + data
    return out


def utc(moment: datetime) -> str:
    return moment.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.") + \
        f"{moment.microsecond // 1000:03d}Z"


BERLIN_WINTER = timezone(timedelta(hours=1))


def local(text: str) -> datetime:
    """'2027-01-05 09:12' as a Berlin winter time."""
    return datetime.fromisoformat(text).replace(tzinfo=BERLIN_WINTER)


class Trail:
    """A trail database filled as the service would fill it, one writer's chain."""

    def __init__(self, path: Path, writer: str = "host-a") -> None:
        self.path = path
        self.writer = writer
        self.db = sqlite3.connect(path, isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.executescript(documented_schema())
        self.seq = 0
        self.previous = bytes(32)

    def add(self, kind: str, when: str, **fields) -> int:
        self.seq += 1
        row = {"writer": self.writer, "seq": self.seq, "time": utc(local(when)), "kind": kind,
               **fields}
        row["hash"] = hashlib.sha256(self.previous + encode(row)).hexdigest()
        self.previous = bytes.fromhex(row["hash"])
        names = ", ".join(row)
        marks = ", ".join("?" for _ in row)
        self.db.execute(f"INSERT INTO audit_trail ({names}) VALUES ({marks})", list(row.values()))
        return self.seq

    def decision(self, when: str, card: str, dcu: str, granted: bool, reason: str,
                 holder: str | None = None) -> int:
        return self.add("decision", when, dcu=dcu, card=card,
                        result="granted" if granted else "denied", reason=reason, holder=holder,
                        source="10.0.0.5:40312", protocol="HTTP/2")

    def state(self, when: str, dcu: str, result: str, serving: bool = True) -> int:
        return self.add("dcu", when, dcu=dcu, result=result, serving=1 if serving else 0)

    def lifecycle(self, when: str, action: str, applied: bool = True, serving: bool | None = None,
                  files: str | None = None) -> int:
        return self.add("lifecycle", when, action=action,
                        result="applied" if applied else "refused",
                        serving=None if serving is None else int(serving), files=files)

    def event(self, when: str, dcu: str, code: int, card: str, dcu_time: int) -> int:
        return self.add("event", when, dcu=dcu, card=card, event_code=code, dcu_time=dcu_time,
                        source="10.0.0.5:40312")

    def close(self) -> None:
        self.db.close()


@pytest.fixture(scope="session")
def audit_bin(env_tool) -> Path:
    return env_tool(AUDIT_BIN)


@pytest.fixture
def trail(tmp_path: Path):
    made = Trail(tmp_path / "audit.db")
    yield made
    made.close()


def audit(audit_bin: Path, *args: str, cwd: Path | None = None):
    return run_command([audit_bin, *args], extra_env=ZONE, cwd=cwd)


def week_of_doors(trail: Trail) -> None:
    """Card 04A1B2C3D4E5F6 around Tuesday 2027-01-05, at door-1 and elsewhere, among others."""
    trail.lifecycle("2027-01-01 06:00", "start", serving=True,
                    files="ab" * 32 + "  ostiar_conf.toml")
    trail.decision("2027-01-04 23:59", "04A1B2C3D4E5F6", "door-1", True, "group staff", "Ann Smith")
    trail.decision("2027-01-05 00:00", "04A1B2C3D4E5F6", "door-1", True, "group staff", "Ann Smith")
    trail.decision("2027-01-05 08:12:33.120", "04A1B2C3D4E5F6", "door-2", True, "group staff",
                   "Ann Smith")
    trail.decision("2027-01-05 08:13", "DEADBEEF", "door-1", False, "blocked", "Bob Jones")
    trail.event("2027-01-05 08:14", "door-1", 3, "04A1B2C3D4E5F6", 1799140000)
    trail.decision("2027-01-05 19:02:10.500", "04A1B2C3D4E5F6", "door-1", False,
                   "outside schedule office", "Ann Smith")
    trail.decision("2027-01-05 23:59:59.999", "04A1B2C3D4E5F6", "door-1", True, "master card")
    trail.decision("2027-01-06 00:00", "04A1B2C3D4E5F6", "door-1", True, "group staff",
                   "Ann Smith")


TUESDAY = ["--card", "04A1B2C3D4E5F6", "--dcu", "door-1", "--since", "2027-01-05",
           "--until", "2027-01-05"]
TUESDAY_ROWS = [
    ("2027-01-05T00:00:00.000+01:00", "granted", "group staff", "Ann Smith"),
    ("2027-01-05T19:02:10.500+01:00", "denied", "outside schedule office", "Ann Smith"),
    ("2027-01-05T23:59:59.999+01:00", "granted", "master card", ""),
]


def test_who_used_a_card_at_a_door_on_a_day_is_one_command(audit_bin, trail) -> None:
    week_of_doors(trail)
    result = audit(audit_bin, "--database", str(trail.path), *TUESDAY, "--format", "csv")
    assert result.returncode == 0, result.describe()
    rows = list(csv.DictReader(io.StringIO(result.stdout)))
    assert [(r["time"], r["result"], r["reason"], r["holder"]) for r in rows] == TUESDAY_ROWS
    assert {(r["dcu"], r["card"], r["source"], r["protocol"]) for r in rows} == {
        ("door-1", "04A1B2C3D4E5F6", "10.0.0.5:40312", "HTTP/2")}

    table = audit(audit_bin, "--database", str(trail.path), *TUESDAY)
    assert table.returncode == 0, table.describe()
    lines = table.stdout.splitlines()
    assert lines[0].split() == ["time", "dcu", "card", "result", "reason", "holder", "source",
                                "protocol"]
    assert len(lines) == 4, table.stdout
    assert lines[2].startswith("2027-01-05 19:02:10.500  door-1  04A1B2C3D4E5F6  denied"), lines

    document = audit(audit_bin, "--database", str(trail.path), *TUESDAY, "--format", "json")
    assert document.returncode == 0, document.describe()
    parsed = json.loads(document.stdout)
    assert [(r["time"], r["result"]) for r in parsed] == [(t, r) for t, r, _, _ in TUESDAY_ROWS]
    assert parsed[2]["holder"] is None


@pytest.mark.parametrize("args, cards", [
    (["--decision", "denied", "--since", "2027-01-05", "--until", "2027-01-05"],
     ["DEADBEEF", "04A1B2C3D4E5F6"]),
    (["--dcu", "door-2"], ["04A1B2C3D4E5F6"]),
    (["--since", "2027-01-05 19:00", "--until", "2027-01-06 00:00"],
     ["04A1B2C3D4E5F6", "04A1B2C3D4E5F6"]),
    # Bound as a value, the quote finds no card rather than every card.
    (["--card", "x' OR '1'='1"], []),
    (["--events"], ["04A1B2C3D4E5F6"]),
])
def test_filters(audit_bin, trail, args, cards) -> None:
    week_of_doors(trail)
    result = audit(audit_bin, "--database", str(trail.path), *args, "--format", "json")
    assert result.returncode == 0, result.describe()
    assert [row["card"] for row in json.loads(result.stdout)] == cards


def test_events_show_the_dcus_own_time_and_code(audit_bin, trail) -> None:
    week_of_doors(trail)
    result = audit(audit_bin, "--database", str(trail.path), "--events", "--format", "json")
    assert result.returncode == 0, result.describe()
    assert json.loads(result.stdout) == [{
        "time": "2027-01-05T08:14:00.000+01:00", "dcu": "door-1", "event_code": 3,
        "card": "04A1B2C3D4E5F6", "dcu_time": 1799140000, "source": "10.0.0.5:40312"}]


def december(trail: Trail) -> None:
    """door-1 down twice, door-2 once across the month's end, door-3 down only while standing
    by, door-4 down before the month and up in it, and a restart while door-5 was down."""
    trail.lifecycle("2026-11-01 06:00", "start", serving=True)
    trail.state("2026-11-30 22:00", "door-4", "down")
    trail.state("2026-12-01 01:00", "door-4", "up")
    trail.state("2026-12-03 10:00", "door-1", "down")
    trail.state("2026-12-03 10:30", "door-1", "flapping begins")
    trail.state("2026-12-03 12:00", "door-1", "up")
    trail.state("2026-12-10 08:00", "door-5", "down")
    trail.lifecycle("2026-12-10 09:00", "stop")
    trail.lifecycle("2026-12-10 09:05", "start", serving=True)
    trail.state("2026-12-14 09:00", "door-1", "down")
    trail.state("2026-12-14 09:20", "door-1", "up")
    trail.lifecycle("2026-12-20 00:00", "standing by")
    trail.state("2026-12-20 00:00:30", "door-3", "down", serving=False)
    trail.state("2026-12-20 02:00", "door-3", "up", serving=False)
    trail.lifecycle("2026-12-20 03:00", "serving")
    trail.state("2026-12-31 23:00", "door-2", "down")
    trail.state("2027-01-01 05:00", "door-2", "up")


def test_which_doors_were_down_last_month_is_one_command(audit_bin, trail) -> None:
    december(trail)
    result = audit(audit_bin, "--database", str(trail.path), "--downtime", "--since", "2026-12",
                   "--until", "2026-12", "--format", "json")
    assert result.returncode == 0, result.describe()
    assert json.loads(result.stdout) == [
        {"dcu": "door-1", "down_seconds": 2 * 3600 + 20 * 60, "outages": 2},
        {"dcu": "door-2", "down_seconds": 3600, "outages": 1},
        {"dcu": "door-4", "down_seconds": 3600, "outages": 1},
        {"dcu": "door-5", "down_seconds": 3600, "outages": 1},
    ]

    table = audit(audit_bin, "--database", str(trail.path), "--downtime", "--since", "2026-12",
                  "--until", "2026-12")
    assert table.returncode == 0, table.describe()
    assert table.stdout.splitlines()[0] == (
        "DCUs down from 2026-12-01 00:00 to 2027-01-01 00:00 while this host served:")
    assert re.search(r"^door-1\s+2h 20m 00s\s+2$", table.stdout, re.MULTILINE), table.stdout

    whole = audit(audit_bin, "--database", str(trail.path), "--downtime", "--until", "2027-01")
    assert whole.stdout.startswith("DCUs down from the trail's start to "), whole.stdout
    assert re.search(r"^door-2\s+6h 00m 00s\s+1$", whole.stdout, re.MULTILINE), whole.stdout

    one = audit(audit_bin, "--database", str(trail.path), "--downtime", "--dcu", "door-2",
                "--since", "2027-01", "--until", "2027-01", "--format", "csv")
    assert one.returncode == 0, one.describe()
    assert one.stdout.splitlines() == ["dcu,down_seconds,outages", "door-2,18000,1"]


def test_a_table_shows_control_characters_escaped(audit_bin, trail) -> None:
    trail.decision("2027-01-05 08:00", "AB\x1b[2J\nforged line", "door-1", False, "unknown card")
    table = audit(audit_bin, "--database", str(trail.path))
    assert table.returncode == 0, table.describe()
    assert "AB\\x1B[2J\\x0Aforged line" in table.stdout
    assert len(table.stdout.splitlines()) == 2
    # CSV and JSON carry the text as it is, quoted by their own rules.
    rows = list(csv.DictReader(io.StringIO(
        audit(audit_bin, "--database", str(trail.path), "--format", "csv").stdout)))
    assert rows[0]["card"] == "AB\x1b[2J\nforged line"


def test_verify_finds_a_changed_and_a_deleted_row(audit_bin, trail) -> None:
    week_of_doors(trail)
    december(trail)
    intact = audit(audit_bin, "--database", str(trail.path), "verify")
    assert intact.returncode == 0, intact.describe()
    assert f"writer host-a: {trail.seq} rows, the newest row {trail.seq} with hash " \
        f"{trail.previous.hex()}" in intact.stdout
    assert "intact" in intact.stdout

    trail.db.execute("UPDATE audit_trail SET result = 'granted' WHERE seq = 5")
    trail.db.execute("DELETE FROM audit_trail WHERE seq = 12")
    broken = audit(audit_bin, "--database", str(trail.path), "verify")
    assert broken.returncode == 1, broken.describe()
    assert [line for line in broken.stdout.splitlines() if line.startswith("FAULT")] == [
        "FAULT host-a: row 5 does not match its hash: it was changed, or inserted",
        "FAULT host-a: row 12 is missing (deleted)",
    ]


def test_a_pruned_trail_verifies_from_its_recorded_start(audit_bin, trail) -> None:
    december(trail)
    kept_from = 6
    (previous,) = trail.db.execute("SELECT hash FROM audit_trail WHERE seq = ?",
                                   (kept_from - 1,)).fetchone()
    trail.db.execute("DELETE FROM audit_trail WHERE seq < ?", (kept_from,))
    unanchored = audit(audit_bin, "--database", str(trail.path), "verify")
    assert unanchored.returncode == 1
    assert "FAULT host-a: rows 1 to 5 are missing (deleted)" in unanchored.stdout

    trail.db.execute("INSERT INTO audit_chain_start VALUES (?, ?, ?, ?)",
                     ("host-a", kept_from, previous, "2026-12-10T00:00:00.000Z"))
    anchored = audit(audit_bin, "--database", str(trail.path), "verify")
    assert anchored.returncode == 0, anchored.describe()


def test_reads_while_another_connection_writes(audit_bin, trail) -> None:
    week_of_doors(trail)
    writer = sqlite3.connect(trail.path, isolation_level=None)
    try:
        writer.execute("BEGIN EXCLUSIVE")
        writer.execute("DELETE FROM audit_trail")  # not committed: the reader sees the rows
        result = audit(audit_bin, "--database", str(trail.path), *TUESDAY, "--format", "csv")
        assert result.returncode == 0, result.describe()
        assert len(list(csv.DictReader(io.StringIO(result.stdout)))) == len(TUESDAY_ROWS)
        assert audit(audit_bin, "--database", str(trail.path), "verify").returncode == 0
    finally:
        writer.close()


def test_the_database_comes_from_the_working_directorys_configuration(audit_bin, trail,
                                                                      tmp_path) -> None:
    week_of_doors(trail)
    work = tmp_path / "etc"
    work.mkdir()
    (work / "ostiar_conf.toml").write_text("[audit]\ndatabase = '../audit.db'\n")
    by_directory = audit(audit_bin, "-C", str(work), *TUESDAY, "--format", "csv")
    assert by_directory.returncode == 0, by_directory.describe()
    assert len(list(csv.DictReader(io.StringIO(by_directory.stdout)))) == len(TUESDAY_ROWS)
    # Without -C, the current directory when it holds the configuration.
    here = audit(audit_bin, *TUESDAY, "--format", "csv", cwd=work)
    assert here.stdout == by_directory.stdout

    (work / "ostiar_conf.toml").write_text("[global]\n")
    untracked = audit(audit_bin, "-C", str(work), "verify")
    assert untracked.returncode == 1
    assert "has no [audit] table" in untracked.stderr


def test_a_file_that_holds_no_trail_is_an_error(audit_bin, tmp_path) -> None:
    missing = audit(audit_bin, "--database", str(tmp_path / "none.db"))
    assert missing.returncode == 1
    assert "cannot open" in missing.stderr
    assert not (tmp_path / "none.db").exists(), "a read-only open creates nothing"
    garbage = tmp_path / "garbage.db"
    garbage.write_bytes(b"x" * 4096)
    result = audit(audit_bin, "--database", str(garbage), "verify")
    assert result.returncode == 1
    assert "not a database" in result.stderr


@pytest.mark.parametrize("args, message", [
    (["--since", "last tuesday"], "--since: 'last tuesday' is not a time"),
    (["--until", "2027-02-30"], "--until: '2027-02-30' is not a time"),
    (["--decision", "maybe"], "--decision is granted or denied, not 'maybe'"),
    (["--format", "xml"], "--format is table, csv or json, not 'xml'"),
    (["--events", "--decision", "denied"], "--decision needs the decisions, not --events"),
    (["--downtime", "--card", "AB"], "--downtime takes no --events, --card or --decision"),
    (["verify", "--card", "AB"], "verify takes only -C and --database"),
    (["-C", "x", "--database", "y"], "-C and --database exclude each other"),
    (["--since", "2027-01-06", "--until", "2027-01-05"], "--until must come after --since"),
    (["check"], "unexpected argument 'check'"),
])
def test_usage_errors(audit_bin, args, message) -> None:
    result = audit(audit_bin, *args)
    assert result.returncode == 2, result.describe()
    assert result.stderr.splitlines()[0].startswith(f"ostiar-audit: {message}"), result.stderr
