"""The audit trail (`[audit]`) of the real service: what each decision, event, DCU change, start,
stop and reload leaves in the database, read with Python's sqlite3; that a locked database
delays no answer and loses nothing; that a stop writes what is queued and a kill loses at most the
last window; retention; a full disk. And `[log] decisions`, the one line per decision."""

from __future__ import annotations

import contextlib
import hashlib
import os
import signal
import socket
import sqlite3
import struct
import subprocess
import threading
import time
from pathlib import Path

import pytest

import status_socket as status
from https_client import ConnectionClosed, Served, heartbeat, wait_serving
from service_runner import Workspace
from syslog_collector import PRI_ERROR, PRI_INFO

GRANTED = b'{"cmd":"granted","timeout":5}'
DENIED = b'{"cmd":"denied","timeout":null}'
# The writer stores what was queued once per window (audit_settings.hpp).
WINDOW = 0.2


def write_trail_config(ws: Workspace, database: str | None = "audit.db",
                       retention_days: int | None = None, decisions: bool = False,
                       **config) -> None:
    """The workspace's configuration with an [audit] table (none for database=None) and, with
    `decisions`, [log] decisions = true."""
    text = ws.write_config(**config)
    extra = []
    if decisions:
        extra += ["[log]", "decisions = true", ""]
    if database is not None:
        extra += ["[audit]", f'database = "{database}"']
        if retention_days is not None:
            extra.append(f"retention_days = {retention_days}")
        extra.append("")
    ws.config_path.write_text(text + "\n" + "\n".join(extra))


def serve_trail(ws: Workspace, **options) -> Served:
    write_trail_config(ws, **options)
    service = ws.start_ready()
    wait_serving(ws, service)
    return Served(ws, service)


def rows(database: Path, where: str = "1", args: tuple = ()) -> list[dict]:
    """The trail's rows in chain order, read-only."""
    with contextlib.closing(sqlite3.connect(f"file:{database}?mode=ro", uri=True,
                                            timeout=5)) as db:
        db.row_factory = sqlite3.Row
        found = db.execute(f"SELECT * FROM audit_trail WHERE {where} ORDER BY writer, seq", args)
        return [dict(row) for row in found]


def wait_rows(database: Path, count: int, where: str = "1", timeout: float = 10.0) -> list[dict]:
    deadline = time.monotonic() + timeout
    while True:
        try:
            found = rows(database, where)
        except sqlite3.OperationalError:
            found = []  # not made yet, or its schema not yet written
        if len(found) >= count:
            return found
        assert time.monotonic() < deadline, f"{len(found)} rows where {where}, wanted {count}"
        time.sleep(0.05)


def sha256_of(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def card(served: Served, uid: str, http2: bool = False, dcu: str = "door-1") -> bytes:
    response = served.client(f"{dcu}@127.0.0.1").get(f"/card_auth_req?card_uid={uid}",
                                                     http2=http2)
    assert response.status == 200, response
    return response.body


def stop(served: Served) -> None:
    served.service.send(signal.SIGTERM)
    assert served.service.wait_exit(timeout=15) == 0, served.service.stderr


def test_without_the_table_there_is_no_trail_and_no_line(ws: Workspace) -> None:
    served = serve_trail(ws, database=None, status_socket=str(ws.root / "status.sock"))
    mark = served.mark()
    assert card(served, "DEADBEEF") == GRANTED
    samples = status.metrics(ws.root / "status.sock")
    assert samples and not [name for name, _ in samples if name.startswith("ostiar_audit")]
    stop(served)
    assert not any(path.name.endswith(".db") for path in ws.work_dir.rglob("*"))
    assert not [line for line in served.since(mark) if line.message.startswith("card ")]


def test_each_kind_of_row_carries_its_fields(ws: Workspace) -> None:
    served = serve_trail(ws, decisions=True, reload_on_sighup=True)
    database = ws.work_dir / "audit.db"
    config_digest = sha256_of(ws.config_path)
    heartbeat(served, "door-1")
    assert card(served, "DEADBEEF") == GRANTED
    assert card(served, "0000AA", http2=True) == DENIED
    with served.client("door-2@127.0.0.1").http1() as connection:
        event = connection.request("GET", "/event?time=1610612746&event=17&card_uid=04A1")
        event_port = connection.client_port
    assert event.status == 200

    # An applied reload (a new retention), then one refused by a broken file.
    mark = served.mark()
    write_trail_config(ws, retention_days=30, decisions=True, reload_on_sighup=True)
    reloaded_digest = sha256_of(ws.config_path)
    served.service.send(signal.SIGHUP)
    served.wait_since(mark, r"^Configuration reloaded: ", timeout=10)
    mark = served.mark()
    ws.config_path.write_text(ws.config_path.read_text() + "\n[broken\n")
    served.service.send(signal.SIGHUP)
    served.wait_since(mark, r"^Reload failed; ", timeout=10)
    stop(served)

    found = rows(database)
    writers = {row["writer"] for row in found}
    assert writers == {socket.gethostname()}, "one chain, named after the host"
    assert [row["seq"] for row in found] == list(range(1, len(found) + 1))
    kinds = [(row["kind"], row["action"] or row["result"]) for row in found]
    assert kinds == [("lifecycle", "start"), ("dcu", "up"), ("decision", "granted"),
                     ("decision", "denied"), ("event", None), ("lifecycle", "reload"),
                     ("lifecycle", "reload"), ("lifecycle", "stop")], kinds

    start, up, granted, denied, dcu_event, applied, refused, stopped = found
    assert start["result"] == "applied" and start["serving"] == 1
    files = dict(reversed(line.split("  ", 1)) for line in start["files"].splitlines())
    assert files["ostiar_conf.toml"] == config_digest
    assert files["cert.pem"] == sha256_of(ws.work_dir / "cert.pem")
    assert files["ca/ca.crt"] == sha256_of(ws.work_dir / "ca" / "ca.crt")
    assert up["dcu"] == "door-1" and up["serving"] == 1
    for row, uid, result, reason, protocol in (
            (granted, "DEADBEEF", "granted", "master card", "HTTP/1.1"),
            (denied, "0000AA", "denied", "unknown card", "HTTP/2")):
        assert (row["dcu"], row["card"], row["result"], row["reason"], row["protocol"]) == \
            ("door-1", uid, result, reason, protocol)
        assert row["source"].startswith("127.0.0.1:") and row["holder"] is None
        assert row["time"].endswith("Z") and len(row["time"]) == len("2027-01-05T08:12:33.120Z")
    assert (dcu_event["dcu"], dcu_event["card"], dcu_event["event_code"],
            dcu_event["dcu_time"], dcu_event["source"]) == \
        ("door-2", "04A1", 17, 1610612746, f"127.0.0.1:{event_port}")
    assert applied["result"] == "applied"
    assert applied["reason"].startswith("Configuration reloaded: ")
    assert f"{reloaded_digest}  ostiar_conf.toml" in applied["files"].splitlines()
    assert refused["result"] == "refused" and "TOML parse error" in refused["reason"]
    assert stopped["result"] == "applied"

    lines = [line for line in served.since(0) if line.message.startswith("card ")]
    assert [(line.pri, line.message.rsplit(":", 1)[0]) for line in lines] == [
        (PRI_INFO, 'card dcu=door-1 uid=DEADBEEF result=granted reason="master card" '
                   'from=127.0.0.1'),
        (PRI_INFO, 'card dcu=door-1 uid=0000AA result=denied reason="unknown card" '
                   'from=127.0.0.1'),
    ]


def hold_exclusive(database: Path, seconds: float, held: threading.Event) -> None:
    with contextlib.closing(sqlite3.connect(database, isolation_level=None, timeout=5)) as db:
        db.execute("BEGIN EXCLUSIVE")
        held.set()
        time.sleep(seconds)
        db.execute("COMMIT")


# 5 s of lock, 25 write windows: long enough that every window's batch meets it many times over,
# short enough for the suite (the 30 s of the acceptance check work alike).
LOCK_SECONDS = 5.0


def test_a_locked_database_delays_no_answer_and_loses_nothing(ws: Workspace) -> None:
    served = serve_trail(ws, status_socket=str(ws.root / "status.sock"))
    database = ws.work_dir / "audit.db"
    wait_rows(database, 1)  # the start row: the file and its schema exist
    held = threading.Event()
    locker = threading.Thread(target=hold_exclusive, args=(database, LOCK_SECONDS, held))
    locker.start()
    assert held.wait(5)
    latencies = []
    client = served.client("door-1@127.0.0.1")
    with client.http1() as connection:
        started = time.monotonic()
        while time.monotonic() - started < LOCK_SECONDS - 1 and len(latencies) < 2000:
            before = time.monotonic()
            response = connection.request("GET", "/card_auth_req?card_uid=DEADBEEF")
            latencies.append(time.monotonic() - before)
            assert response.body == GRANTED
    queued = status.sample(status.metrics(ws.root / "status.sock"), "ostiar_audit_queue")
    locker.join()
    latencies.sort()
    print(f"\nlocked database: {len(latencies)} answers, p50 "
          f"{latencies[len(latencies) // 2] * 1000:.1f} ms, p99 "
          f"{latencies[len(latencies) * 99 // 100] * 1000:.1f} ms, max "
          f"{latencies[-1] * 1000:.1f} ms; {queued:.0f} rows queued under the lock")
    assert queued >= len(latencies) - 50, "the rows waited while the lock was held"
    # A generous bound: the answers never wait for the database's 100 ms busy timeout, let alone
    # the lock.
    assert latencies[len(latencies) * 99 // 100] < 0.1
    decided = wait_rows(database, len(latencies), "kind = 'decision'", timeout=10)
    assert len(decided) == len(latencies)
    samples = status.metrics(ws.root / "status.sock")
    assert status.sample(samples, "ostiar_audit_dropped_total") == 0
    assert status.sample(samples, "ostiar_audit_rows_total") >= len(latencies) + 1
    stop(served)


def test_a_stop_writes_what_is_queued_behind_a_lock(ws: Workspace) -> None:
    served = serve_trail(ws)
    database = ws.work_dir / "audit.db"
    wait_rows(database, 1)
    held = threading.Event()
    # Held past the SIGTERM: the stop waits for the database (at most 5 s) and stores the rows.
    locker = threading.Thread(target=hold_exclusive, args=(database, 2.0, held))
    locker.start()
    assert held.wait(5)
    with served.client("door-1@127.0.0.1").http1() as connection:
        for _ in range(100):
            assert connection.request("GET", "/card_auth_req?card_uid=04A1").body == DENIED
    served.service.send(signal.SIGTERM)
    assert served.service.wait_exit(timeout=15) == 0
    locker.join()
    assert len(rows(database, "kind = 'decision'")) == 100
    assert rows(database)[-1]["action"] == "stop"


def test_a_kill_loses_at_most_the_last_window(ws: Workspace, sanitizer_allocator: bool) -> None:
    served = serve_trail(ws)
    database = ws.work_dir / "audit.db"
    wait_rows(database, 1)
    answered: list[float] = []  # when each answer came
    done = threading.Event()

    def load() -> None:
        # The kill ends the connections mid-answer.
        with contextlib.suppress(OSError, ConnectionClosed):
            with served.client("door-1@127.0.0.1").http1() as connection:
                # Bounded: at most 5,000 requests per thread.
                for _ in range(5000):
                    if done.is_set():
                        return
                    response = connection.request("GET", "/card_auth_req?card_uid=DEADBEEF")
                    if response.body == GRANTED:
                        answered.append(time.monotonic())

    threads = [threading.Thread(target=load) for _ in range(4)]
    for thread in threads:
        thread.start()
    time.sleep(1.5)
    killed_at = time.monotonic()
    served.service.send(signal.SIGKILL)
    done.set()
    for thread in threads:
        thread.join(10)
    served.service.wait_exit(timeout=10)
    stored = len(rows(database, "kind = 'decision'"))
    decided = len(answered)
    lost = decided - stored
    # The rows of the window being gathered and of the batch being committed.
    last_windows = sum(1 for moment in answered if moment > killed_at - 2 * WINDOW - 0.05)
    print(f"\nkill -9 under load: {decided} decided, {stored} stored, {lost} lost; "
          f"{last_windows} decided in the last two windows")
    assert 0 <= lost
    assert stored > 0
    # Under a sanitizer's runtime the writer stores rows several times slower than this load
    # comes, and its backlog outgrows two windows; the bound holds while the writer keeps up.
    if not sanitizer_allocator:
        assert lost <= last_windows


def plant_chain(database: Path, writer: str, times: list[str]) -> None:
    """Rows of `writer`'s chain at `times`, as the service would have written them (schema and
    encoding of ostiar-audit(1))."""
    columns = ["writer", "seq", "time", "kind", "dcu", "card", "result", "reason", "holder",
               "source", "protocol", "dcu_time", "event_code", "serving", "action", "files"]
    with contextlib.closing(sqlite3.connect(database, isolation_level=None)) as db:
        names = [row[1] for row in db.execute("PRAGMA table_info(audit_trail)")]
        assert names == columns + ["hash"], names
        previous = bytes(32)
        for seq, moment in enumerate(times, start=1):
            row = {"writer": writer, "seq": seq, "time": moment, "kind": "decision",
                   "dcu": "door-1", "card": "OLD", "result": "granted", "reason": "master card",
                   "source": "127.0.0.1:1", "protocol": "HTTP/1.1"}
            encoded = b""
            for column in columns:
                value = row.get(column)
                if value is None:
                    encoded += b"\x00"
                elif isinstance(value, int):
                    encoded += b"\x01" + struct.pack(">q", value)
                else:
                    data = value.encode()
                    encoded += b"\x02" + struct.pack(">Q", len(data)) + data
            digest = hashlib.sha256(previous + encoded).hexdigest()
            previous = bytes.fromhex(digest)
            marks = ", ".join("?" for _ in range(len(row) + 1))
            db.execute(f"INSERT INTO audit_trail ({', '.join(row)}, hash) VALUES ({marks})",
                       [*row.values(), digest])


def audit_tool(ws: Workspace) -> Path:
    value = os.environ.get("OSTIAR_AUDIT_BIN")
    if not value:
        pytest.skip("OSTIAR_AUDIT_BIN is not set (ctest sets it)")
    return Path(value)


def test_retention_prunes_old_rows_and_the_chain_still_verifies(ws: Workspace) -> None:
    tool = audit_tool(ws)
    database = ws.work_dir / "audit.db"
    # The schema as the service makes it, from a run of its own, emptied.
    served = serve_trail(ws)
    wait_rows(database, 1)
    stop(served)
    with contextlib.closing(sqlite3.connect(database, isolation_level=None)) as db:
        db.execute("DELETE FROM audit_trail")
    recent = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(time.time() - 86400))
    plant_chain(database, socket.gethostname(),
                ["2020-01-01T00:00:00.000Z", "2020-01-02T00:00:00.000Z", recent])
    assert subprocess.run([tool, "--database", database, "verify"]).returncode == 0

    # A start prunes at once: rows older than 30 days go, the chain goes on from the last.
    served = serve_trail(ws, retention_days=30)
    assert card(served, "DEADBEEF") == GRANTED
    wait_rows(database, 2, "kind = 'decision' AND card = 'DEADBEEF' OR card = 'OLD'"
              " AND time > '2021'")
    deadline = time.monotonic() + 10
    while rows(database, "time < '2021'"):
        assert time.monotonic() < deadline, "old rows not pruned"
        time.sleep(0.1)
    stop(served)
    kept = rows(database)
    assert [row["seq"] for row in kept] == list(range(3, 3 + len(kept)))
    assert kept[0]["time"] == recent
    verified = subprocess.run([tool, "--database", database, "verify"], capture_output=True,
                              text=True)
    assert verified.returncode == 0, verified.stdout + verified.stderr


def test_a_full_disk_is_reported_and_counted_and_the_service_answers(ws: Workspace) -> None:
    disk = ws.root / "small"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(disk)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs: {mounted.stderr.decode().strip()}")
    try:
        served = serve_trail(ws, database=str(disk / "audit.db"),
                             status_socket=str(ws.root / "status.sock"))
        database = disk / "audit.db"
        wait_rows(database, 1)
        filler = disk / "filler"
        with contextlib.suppress(OSError):
            with open(filler, "wb") as out:
                for _ in range(4096):  # bounded: 4 MiB at most, far beyond the 2 MiB
                    out.write(b"\0" * 1024)
                    out.flush()
        mark = served.mark()
        client = served.client("door-1@127.0.0.1")
        with client.http1() as connection:
            for _ in range(500):
                assert connection.request("GET", "/card_auth_req?card_uid=DEADBEEF").body \
                    == GRANTED
        served.wait_since(mark, r"^audit trail: .*full", timeout=10)
        errors = [line for line in served.since(mark) if line.message.startswith("audit trail")]
        assert errors[0].pri == PRI_ERROR
        samples = status.metrics(ws.root / "status.sock")
        assert status.sample(samples, "ostiar_audit_errors_total") > 0
        assert status.sample(samples, "ostiar_audit_queue") > 0

        # Room again: the rows that waited are written.
        filler.unlink()
        served.wait_since(mark, r"^audit trail: writing again", timeout=10)
        wait_rows(database, 500, "kind = 'decision'")
        assert served.service.is_running()
        stop(served)
    finally:
        subprocess.run(["umount", "-l", str(disk)], check=False)


def test_a_corrupt_file_is_kept_and_reported(ws: Workspace) -> None:
    database = ws.work_dir / "audit.db"
    garbage = b"not a database, and not to be replaced" * 200
    database.write_bytes(garbage)
    served = serve_trail(ws, status_socket=str(ws.root / "status.sock"))
    assert card(served, "DEADBEEF") == GRANTED
    served.ws.log.wait_for(r"^audit trail: ", timeout=10)
    line = next(line for line in served.since(0) if line.message.startswith("audit trail: "))
    assert line.pri == PRI_ERROR, line
    assert status.sample(status.metrics(ws.root / "status.sock"),
                         "ostiar_audit_errors_total") > 0
    stop(served)
    assert database.read_bytes() == garbage


def test_a_reload_cannot_move_the_database(ws: Workspace) -> None:
    served = serve_trail(ws, reload_on_sighup=True)
    mark = served.mark()
    write_trail_config(ws, database="elsewhere.db", reload_on_sighup=True)
    served.service.send(signal.SIGHUP)
    served.wait_since(mark, r"^Configuration reloaded: ", timeout=10)
    warnings = [line.message for line in served.since(mark)]
    assert ("audit.database needs a restart to change: still audit.db, the configuration now "
            "says elsewhere.db") in warnings
    assert card(served, "DEADBEEF") == GRANTED
    stop(served)
    assert not (ws.work_dir / "elsewhere.db").exists()
    assert len(rows(ws.work_dir / "audit.db", "kind = 'decision'")) == 1


def test_a_start_that_fails_leaves_a_refused_start_row(ws: Workspace) -> None:
    write_trail_config(ws)
    (ws.work_dir / "key.pem").write_text("not a key\n")
    service = ws.start()
    assert service.wait_exit(timeout=15) != 0
    found = rows(ws.work_dir / "audit.db")
    assert [(row["action"], row["result"]) for row in found] == [("start", "refused")]
    assert found[0]["reason"].startswith("start-up failed")
    files = dict(reversed(line.split("  ", 1)) for line in found[0]["files"].splitlines())
    assert files["key.pem"] == sha256_of(ws.work_dir / "key.pem")
    assert files["ostiar_conf.toml"] == sha256_of(ws.config_path)
