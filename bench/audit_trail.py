#!/usr/bin/env python3
"""The audit trail at scale. Fills an SQLite trail of 10 million card decisions (a 300-door site
for some five months, 10,000 cards) straight through SQLite, in the tables that ostiar-audit(1)
documents, then prints:

- the time `ostiar-audit` takes to answer one card over one month (each run a new process, the
  database in the page cache; the median and the slowest of the runs);
- the bytes per row (the file with its indexes, over its rows), and what a year of a 300-door
  site at 200 card uses per door per day comes to.

With --load (as root): the service with the trail off and on, side by side in interleaved
rounds, under the same bounded load: DCUs holding their connections (bench/dcu_swarm.c) and
5,000 card requests a second over all of them for a fixed time; the card answers' p50, p99 and
slowest of each, and the rows the trail stored against the decisions answered. --postgres adds
a third service whose trail is on a private PostgreSQL server (Unix socket only), as the tests
start one.

    bench/audit_trail.py [--rows N] [--runs N] [--keep DIR] [AUDIT_BINARY]
    bench/audit_trail.py --load [--postgres] [--rate N] [--seconds S] [--rounds N] [--dcus N]
                         [BUILD_DIR]

AUDIT_BINARY: ostiar-audit, else $OSTIAR_AUDIT_BIN, else build/tools/ostiar-audit
(OSTIAR_BUILD_DIR names another build directory); BUILD_DIR: the build whose src/ostiar runs,
else build/ (or OSTIAR_BUILD_DIR). The trail is made in a temporary directory (some 3 GB at 10
million rows) and removed at the end, unless --keep names a directory to keep it in (a second run
there uses it again). The figures of the trail need no root and no network; the load runs over
loopback only."""

from __future__ import annotations

import argparse
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parent.parent
MAN_PAGE = REPO_ROOT / "packaging" / "man" / "ostiar-audit.1"

DOORS = 300
USES_PER_DOOR_PER_DAY = 200
CARDS = 10_000
# The trail's first row; its rows follow at the site's rate, 60,000 a day.
START_UNIX = 1_798_761_600  # 2027-01-01T00:00:00Z
SECONDS_PER_ROW = 86_400 / (DOORS * USES_PER_DOOR_PER_DAY)
ASKED_CARD = 4242
# A month in the middle of the trail, as the tool's --since and --until take it.
ASKED_MONTH = "2027-03"


def audit_binary(argument: str | None) -> Path:
    build = os.environ.get("OSTIAR_BUILD_DIR", "build")
    path = Path(argument or os.environ.get("OSTIAR_AUDIT_BIN")
                or REPO_ROOT / build / "tools" / "ostiar-audit")
    if not (path.is_file() and os.access(path, os.X_OK)):
        raise SystemExit(f"not an executable: {path}")
    return path.resolve()


def documented_schema() -> list[str]:
    """The page's CREATE statements, one a string, tables first."""
    text = MAN_PAGE.read_text()
    block = text.split('.\\" schema:begin\n', 1)[1].split('.\\" schema:end\n', 1)[0]
    statements = [part.strip() + ";" for part in block.replace("\\-", "-").split(";")
                  if part.strip()]
    return sorted(statements, key=lambda statement: "CREATE INDEX" in statement)


def card_uid(number: int) -> str:
    return f"04A1B2{number:08X}"


def fill(path: Path, rows: int) -> float:
    """The trail of `rows` decisions, one writer's, oldest first; the seconds it took."""
    began = time.monotonic()
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=OFF")
    db.execute("PRAGMA synchronous=OFF")
    db.execute("PRAGMA cache_size=-1000000")
    schema = documented_schema()
    tables = [statement for statement in schema if "CREATE INDEX" not in statement]
    indexes = [statement for statement in schema if "CREATE INDEX" in statement]
    for statement in tables:
        db.execute(statement)
    # Every value as the service writes it; the hash is a random one of the same form (the
    # question does not verify), the card a pseudo-random one of CARDS for each use.
    db.execute(
        """
        INSERT INTO audit_trail (writer, seq, time, kind, dcu, card, result, reason, holder,
                                 source, protocol, hash)
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)
        SELECT 'host-a', i,
               strftime('%Y-%m-%dT%H:%M:%fZ', ?2 + i * ?3, 'unixepoch'),
               'decision',
               'door-' || (i * 7 % ?4),
               printf('04A1B2%08X', (i * 7919) % ?5),
               CASE WHEN i % 20 = 0 THEN 'denied' ELSE 'granted' END,
               CASE WHEN i % 20 = 0 THEN 'outside the schedule' ELSE 'group staff' END,
               CASE WHEN i % 20 = 0 THEN NULL ELSE printf('Holder %05d', (i * 7919) % ?5) END,
               printf('10.0.%d.%d:%d', (i * 7 % ?4) / 250, (i * 7 % ?4) % 250 + 1,
                      30000 + i % 30000),
               'HTTP/2',
               lower(hex(randomblob(32)))
        FROM n
        """,
        (rows, START_UNIX, SECONDS_PER_ROW, DOORS, CARDS))
    for statement in indexes:
        db.execute(statement)
    db.execute("PRAGMA journal_mode=WAL")
    db.close()
    return time.monotonic() - began


def trail_rows(path: Path) -> int:
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        return db.execute("SELECT max(rowid) FROM audit_trail").fetchone()[0] or 0


def ask(binary: Path, path: Path) -> tuple[float, int]:
    """One question as an operator asks it: the seconds to the answer, and its rows."""
    began = time.monotonic()
    done = subprocess.run(
        [binary, "--database", str(path), "--card", card_uid(ASKED_CARD), "--since", ASKED_MONTH,
         "--until", ASKED_MONTH, "--format", "csv"],
        capture_output=True, text=True, timeout=600, env={**os.environ, "TZ": "UTC"}, check=False)
    elapsed = time.monotonic() - began
    if done.returncode != 0:
        raise SystemExit(f"ostiar-audit failed: {done.stderr.strip()}")
    return elapsed, len(done.stdout.splitlines()) - 1


def load_figures(build: Path, rate: int, seconds: int, rounds: int, dcus: int,
                 postgres: bool) -> None:
    """The card answers with the trail off and on, in interleaved rounds."""
    from make_certs import make_base, make_mass  # the bench's own modules, beside this file
    from servers import Ostiar

    if os.geteuid() != 0:
        raise SystemExit("--load runs the service in a private mount namespace: run as root")
    binary = build / "src" / "ostiar"
    if not (binary.is_file() and os.access(binary, os.X_OK)):
        raise SystemExit(f"not an executable: {binary}")

    class TrailedOstiar(Ostiar):
        """The bench's service, with [audit] when `database` names a file."""

        def __init__(self, *args, database: Path | str | None, **kwargs) -> None:
            super().__init__(*args, **kwargs)
            self.database = database

        def _command(self, run_dir: Path):
            command = super()._command(run_dir)
            if self.database is not None:
                with open(run_dir / "ostiar_conf.toml", "a") as config:
                    config.write(f"\n[audit]\ndatabase = '{self.database}'\n")
            return command

    pg_server = None
    if postgres:
        sys.path.insert(0, str(REPO_ROOT / "tests" / "tools"))
        from postgres_server import PostgresServer
        pg_server = PostgresServer()
    work = Path(tempfile.mkdtemp(prefix="ostiar-audit-load-"))
    try:
        tools = work / "tools"
        tools.mkdir()
        bench = Path(__file__).resolve().parent
        cc = ["gcc", "-O2", "-Wall", "-Wextra"]
        for name, libraries in (("log_drain", []), ("mail_sink", []),
                                ("dcu_swarm", ["-lssl", "-lcrypto"])):
            subprocess.run([*cc, "-o", tools / name, bench / f"{name}.c", *libraries],
                           check=True, timeout=120)
        pki = work / "pki"
        pki.mkdir()
        ca_cert, ca_key = make_base(pki)
        make_mass(pki, dcus, ca_cert, ca_key)
        lines = (pki / "mass/ids.txt").read_text().splitlines()
        ids = [line.split()[1] for line in lines]
        cert_list = work / "list.txt"
        cert_list.write_text("".join(f"{pki}/mass/{index}.pem {address}\n"
                                     for index, _, address in (line.split() for line in lines)))
        trails = ["off", "sqlite"] + (["postgresql"] if pg_server else [])
        figures: dict[str, list[dict[str, float]]] = {trail: [] for trail in trails}
        for round_number in range(rounds):
            for trail in trails:
                name = f"{trail}-{round_number}"
                database: Path | str | None = None
                if trail == "sqlite":
                    database = work / f"{name}.db"
                elif trail == "postgresql":
                    pg_server.sql(f'CREATE DATABASE "{name}"')
                    database = pg_server.url(name)
                server = TrailedOstiar(work, tools, pki, binary, ids, name=name,
                                       database=database)
                server.start()
                try:
                    swarm = subprocess.run(
                        [tools / "dcu_swarm", "127.0.0.1", str(server.port), str(dcus), "1",
                         str(cert_list), str(pki / "mass/key.pem"), "--timeout", "30",
                         "--hold", str(seconds), "--interval", "10", "--cards", str(rate)],
                        capture_output=True, text=True, timeout=seconds + 120, check=False)
                finally:
                    server.stop()  # the trail's queue is written before the service exits
                held = dict(zip(*[iter(swarm.stdout.splitlines()[-1].split())] * 2))
                if "card_p99_ms" not in held:
                    raise SystemExit(f"the swarm ended early: {swarm.stderr.strip()}")
                figure = {key: float(held[key]) for key in
                          ("cards", "card_p50_ms", "card_p99_ms", "card_max_ms", "failed")}
                counted = "SELECT count(*) FROM audit_trail WHERE kind = 'decision'"
                if trail == "sqlite":
                    with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as db:
                        figure["rows"] = db.execute(counted).fetchone()[0]
                elif trail == "postgresql":
                    figure["rows"] = int(pg_server.sql(counted, name).strip())
                figures[trail].append(figure)
                stored = f", {figure['rows']:.0f} decisions stored" if "rows" in figure else ""
                print(f"  round {round_number + 1}, trail {trail}: {figure['cards']:.0f} cards, "
                      f"p50 {figure['card_p50_ms']} ms, p99 {figure['card_p99_ms']} ms, "
                      f"slowest {figure['card_max_ms']} ms{stored}", flush=True)
        print()
        print(f"{rate:,} card requests a second for {seconds} s over {dcus} DCUs, {rounds} "
              f"rounds each (medians of the rounds):")
        print("| trail | card p50 ms | card p99 ms | slowest ms | failed | stored/answered |")
        print("| --- | --- | --- | --- | --- | --- |")
        for trail, rounds_of in figures.items():
            def median(key: str) -> float:
                return statistics.median(figure[key] for figure in rounds_of)
            stored = (f"{sum(f['rows'] for f in rounds_of):.0f}/"
                      f"{sum(f['cards'] for f in rounds_of):.0f}" if trail != "off" else "")
            print(f"| {trail} | {median('card_p50_ms'):.2f} | {median('card_p99_ms'):.2f} | "
                  f"{median('card_max_ms'):.2f} | {median('failed'):.0f} | {stored} |")
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if pg_server is not None:
            pg_server.stop()


def human_bytes(count: float) -> str:
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if count < 1024 or unit == "TiB":
            return f"{count:.1f} {unit}"
        count /= 1024
    return f"{count:.1f} TiB"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--keep", type=Path)
    parser.add_argument("--load", action="store_true")
    parser.add_argument("--postgres", action="store_true")
    parser.add_argument("--rate", type=int, default=5_000)
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dcus", type=int, default=100)
    parser.add_argument("binary", nargs="?")
    arguments = parser.parse_args()
    if arguments.load:
        if not (1 <= arguments.rate <= 50_000 and 1 <= arguments.seconds <= 600
                and 1 <= arguments.rounds <= 20 and 1 <= arguments.dcus <= 10_000):
            raise SystemExit("--rate 1-50000, --seconds 1-600, --rounds 1-20, --dcus 1-10000")
        build = Path(arguments.binary or REPO_ROOT / os.environ.get("OSTIAR_BUILD_DIR", "build"))
        load_figures(build.resolve(), arguments.rate, arguments.seconds, arguments.rounds,
                     arguments.dcus, arguments.postgres)
        return
    if arguments.rows < 1 or not 1 <= arguments.runs <= 100:
        raise SystemExit("--rows must be positive, --runs from 1 to 100")
    binary = audit_binary(arguments.binary)

    directory = arguments.keep or Path(tempfile.mkdtemp(prefix="ostiar-audit-bench-"))
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / "audit.db"
    try:
        if path.exists() and trail_rows(path) == arguments.rows:
            print(f"using the trail of {arguments.rows:,} rows in {path}")
        else:
            path.unlink(missing_ok=True)
            print(f"filling a trail of {arguments.rows:,} decisions ...", flush=True)
            print(f"  filled in {fill(path, arguments.rows):.0f} s")
        size = path.stat().st_size
        runs = [ask(binary, path) for _ in range(arguments.runs)]
        times = [elapsed for elapsed, _ in runs]
        answered = runs[0][1]
        per_row = size / arguments.rows
        year_rows = DOORS * USES_PER_DOOR_PER_DAY * 365
        days = arguments.rows / (DOORS * USES_PER_DOOR_PER_DAY)
        print()
        print(f"trail: {arguments.rows:,} decisions ({days:.0f} days of {DOORS} doors at "
              f"{USES_PER_DOOR_PER_DAY} uses per door per day, {CARDS:,} cards)")
        print(f"one card over {ASKED_MONTH} through ostiar-audit ({answered} rows, "
              f"{arguments.runs} runs): median {statistics.median(times) * 1000:.0f} ms, "
              f"slowest {max(times) * 1000:.0f} ms")
        print(f"database: {human_bytes(size)}, {per_row:.0f} bytes per row (table and "
              f"indexes)")
        print(f"a year of {DOORS} doors at {USES_PER_DOOR_PER_DAY} uses per door per day: "
              f"{year_rows:,} rows, {human_bytes(per_row * year_rows)}")
    finally:
        if arguments.keep is None:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
