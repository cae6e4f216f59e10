"""The audit trail on a PostgreSQL server, against a real server that the module starts on a Unix
socket: the store's cases (two hosts writing one trail, a batch all or none, a lost connection, a
locked table, pruning) run in the unit test binary against it; ostiar-audit answers and verifies
a trail of two writers there, and never shows the password."""

from __future__ import annotations

import hashlib
from pathlib import Path

import pytest
from conftest import run_command
from postgres_server import PostgresServer, why_not_runnable
from test_audit import ZONE, documented_schema, encode, local, utc

UNIT_TESTS_BIN = "OSTIAR_UNIT_TESTS_BIN"
CARD = "04A1B2C3D4E5F6"

pytestmark = pytest.mark.skipif(why_not_runnable() is not None,
                                reason=why_not_runnable() or "")


@pytest.fixture(scope="module")
def server():
    started = PostgresServer()
    yield started
    started.stop()


@pytest.fixture(scope="session")
def audit_bin(env_tool) -> Path:
    return env_tool("OSTIAR_AUDIT_BIN")


def sql_literal(value) -> str:
    if value is None:
        return "NULL"
    if isinstance(value, int):
        return str(value)
    return "'" + value.replace("'", "''") + "'"


class PostgresTrail:
    """One writer's chain, as the service writes it, into the documented tables (on PostgreSQL
    the same, with BIGINT for INTEGER)."""

    def __init__(self, server: PostgresServer, database: str, writer: str) -> None:
        self.server = server
        self.database = database
        self.writer = writer
        self.seq = 0
        self.previous = bytes(32)
        self.statements: list[str] = []

    def decision(self, when: str, card: str, dcu: str, granted: bool) -> None:
        self.seq += 1
        row = {"writer": self.writer, "seq": self.seq, "time": utc(local(when)),
               "kind": "decision", "dcu": dcu, "card": card,
               "result": "granted" if granted else "denied",
               "reason": "group staff" if granted else "unknown card",
               "source": "10.0.0.5:40312", "protocol": "HTTP/2"}
        row["hash"] = hashlib.sha256(self.previous + encode(row)).hexdigest()
        self.previous = bytes.fromhex(row["hash"])
        self.statements.append(
            f"INSERT INTO audit_trail ({', '.join(row)}) VALUES "
            f"({', '.join(sql_literal(value) for value in row.values())});")

    def store(self) -> None:
        self.server.sql("\n".join(self.statements), self.database)
        self.statements.clear()


def make_database(server: PostgresServer, name: str, tables: bool) -> None:
    server.sql(f"CREATE DATABASE {name}")
    if tables:
        schema = documented_schema().replace(") STRICT;", ");").replace("INTEGER", "BIGINT")
        server.sql(schema, name)


def audit(audit_bin: Path, *args: str, cwd: Path | None = None):
    return run_command([audit_bin, *args], extra_env=ZONE, cwd=cwd)


def test_the_stores_cases_pass_against_the_server(server, env_tool) -> None:
    unit_tests = env_tool(UNIT_TESTS_BIN)
    make_database(server, "store_cases", tables=False)
    result = run_command([unit_tests, "--gtest_filter=PostgresTrail.*"],
                         extra_env={"OSTIAR_TEST_POSTGRES": server.url("store_cases")})
    assert result.returncode == 0, result.describe()
    assert "[  PASSED  ]" in result.stdout, result.describe()
    assert "SKIPPED" not in result.stdout, result.describe()
    # The writers' password reaches no output.
    assert server.password not in result.stdout + result.stderr


def test_the_tool_answers_and_verifies_a_trail_of_two_hosts(server, audit_bin, tmp_path) -> None:
    make_database(server, "two_hosts", tables=True)
    a = PostgresTrail(server, "two_hosts", "host-a")
    b = PostgresTrail(server, "two_hosts", "host-b")
    a.decision("2027-01-05 09:12:33", CARD, "door-1", True)
    b.decision("2027-01-05 09:30:00", CARD, "door-2", False)
    a.decision("2027-01-05 10:00:00", "0000000000AAAA", "door-1", True)
    b.decision("2027-01-05 11:45:10", CARD, "door-1", True)
    a.decision("2027-01-06 08:00:00", CARD, "door-1", True)
    b.decision("2027-01-05 12:00:00", "0000000000BBBB", "door-3", False)
    a.store()
    b.store()
    url = server.url("two_hosts")

    found = audit(audit_bin, "--database", url, "--card", CARD, "--since", "2027-01-05",
                  "--until", "2027-01-05", "--format", "csv")
    assert found.returncode == 0, found.describe()
    lines = found.stdout.splitlines()
    assert lines[0].startswith("time,dcu,card,result"), found.stdout
    assert [line.split(",")[1:4] for line in lines[1:]] == [
        ["door-1", CARD, "granted"], ["door-2", CARD, "denied"], ["door-1", CARD, "granted"]]

    # The service's configuration names the server: the URL is taken as it is, not as a file.
    (tmp_path / "ostiar_conf.toml").write_text(f"[audit]\ndatabase = '{url}'\n")
    verified = audit(audit_bin, "-C", str(tmp_path), "verify")
    assert verified.returncode == 0, verified.describe()
    assert "writer host-a: 3 rows" in verified.stdout
    assert "writer host-b: 3 rows" in verified.stdout
    assert "intact" in verified.stdout

    server.sql("UPDATE audit_trail SET result = 'granted' WHERE writer = 'host-b' AND seq = 1",
               "two_hosts")
    tampered = audit(audit_bin, "--database", url, "verify")
    assert tampered.returncode == 1, tampered.describe()
    assert "FAULT host-b: row 1 does not match" in tampered.stdout
    assert "FAULT host-a" not in tampered.stdout


@pytest.mark.parametrize("database, message", [
    ("refused", "cannot connect to postgresql://ostiar:***@/postgres"),
    ("no_trail", "holds no audit trail"),
])
def test_the_tool_says_what_is_wrong_and_never_the_password(server, audit_bin, database,
                                                            message) -> None:
    if database == "refused":
        url = server.url(password="wrong-pw-" + "x" * 6)
    else:
        make_database(server, database, tables=False)
        url = server.url(database)
    result = audit(audit_bin, "--database", url, "verify")
    assert result.returncode == 1, result.describe()
    assert message in result.stderr, result.describe()
    assert "wrong-pw" not in result.stderr and server.password not in result.stderr
