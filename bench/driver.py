"""Runs the benchmark's figures for nginx (1 and 4 access lines) and ostiar, repetitions
interleaved in time, and prints one table. Started by bench/run, which builds and installs
everything first.

usage: driver.py WORK TOOLS PKI OSTIAR_BINARY [--quick]
"""

from __future__ import annotations

import os
import signal
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import idle_holder
import load_clients
import proc_tree
from make_certs import LOAD_DCU_ID
from servers import Nginx, Ostiar, Server, shipped_rules


@dataclass(frozen=True)
class Plan:
    repetitions: int
    load_seconds: float
    warmup_seconds: float
    connections: int = 64
    handshakes: int = 2000
    handshake_window: float = 4.0
    idle_connections: int = 1000
    reconnect_dcus: int = 10000
    reconnect_window: float = 10.0
    reconnect_repetitions: int = 1


QUICK = Plan(repetitions=2, load_seconds=3, warmup_seconds=1, handshakes=1000, handshake_window=2)
FULL = Plan(repetitions=5, load_seconds=10, warmup_seconds=2, reconnect_repetitions=3)
# Idle memory and the reconnect do not depend on the number of access lines: nginx with one line
# skips them.
SHORT_SET = {"nginx-1"}

# (key, label, unit, lower is better)
FIGURES = [
    ("h1_rps", "HTTP/1.1 keep-alive req/s (64 conn)", "req/s", False),
    ("h1_p50", "HTTP/1.1 p50 latency", "ms", True),
    ("h1_p99", "HTTP/1.1 p99 latency", "ms", True),
    ("h1_cpu", "HTTP/1.1 server CPU per request", "µs", True),
    ("h2_rps", "HTTP/2 req/s (64 conn, 1 stream each)", "req/s", False),
    ("h2_p50", "HTTP/2 p50 latency", "ms", True),
    ("h2_p99", "HTTP/2 p99 latency", "ms", True),
    ("h2_cpu", "HTTP/2 server CPU per request", "µs", True),
    ("hs_cpu", "full mutual-TLS handshake, server CPU", "µs", True),
    ("idle_h1", "resident memory per idle HTTP/1.1 conn", "KiB", True),
    ("idle_h2", "resident memory per idle HTTP/2 conn", "KiB", True),
    ("rc_last", "mass reconnect: last first answer", "s", True),
    ("rc_cpu", "mass reconnect: server CPU per DCU", "µs", True),
    ("rc_failed", "mass reconnect: refused/failed DCUs", "", True),
    ("rc_mails", "mass reconnect: mails", "", True),
    ("rcr_last", "mass reconnect, shipped mail rules: last first answer", "s", True),
    ("rcr_cpu", "mass reconnect, shipped mail rules: server CPU per DCU", "µs", True),
    ("rcr_failed", "mass reconnect, shipped mail rules: refused/failed DCUs", "", True),
    ("rcr_mails", "mass reconnect, shipped mail rules: mails", "", True),
    # Every DCU up, then a blip: all reconnect within the window, each offering its session.
    ("rb_cpu", "reconnect after a blip, full handshakes: server CPU per DCU", "µs", True),
    ("rs_last", "reconnect after a blip, sessions resumed: last first answer", "s", True),
    ("rs_cpu", "reconnect after a blip, sessions resumed: server CPU per DCU", "µs", True),
    ("rs_resumed", "reconnect after a blip, sessions resumed: DCUs resumed", "", False),
    ("rs_failed", "reconnect after a blip, sessions resumed: refused/failed DCUs", "", True),
]
# The nginx figure that a figure of ostiar alone compares with.
REFERENCE = {"rcr_last": "rc_last", "rcr_cpu": "rc_cpu"}
# Mails still being handed out once the last DCU has its answer count towards the reconnect:
# it ends when no mail has come for this long.
MAILS_SETTLED_S = 2.0


class Bench:
    def __init__(self, work: Path, tools: Path, pki: Path, binary: Path, plan: Plan) -> None:
        self.work, self.tools, self.pki, self.plan = work, tools, pki, plan
        self.mass_ids = [line.split()[1]
                         for line in (pki / "mass/ids.txt").read_text().splitlines()]
        self.mass_list = work / "mass-list.txt"
        self.mass_list.write_text("".join(
            f"{pki}/mass/{index}.pem {address}\n"
            for index, _, address in (line.split() for line in
                                      (pki / "mass/ids.txt").read_text().splitlines())
        ))
        self.load_list = work / "load-list.txt"
        self.load_list.write_text(f"{pki}/load.crt 127.0.0.1\n")
        self.servers: list[Server] = [
            Nginx(work, tools, pki, 1),
            Nginx(work, tools, pki, 4),
            Ostiar(work, tools, pki, binary, [LOAD_DCU_ID] + self.mass_ids),
        ]
        # The same reconnect with the notification rules of the shipped configuration.
        self.ruled = Ostiar(work, tools, pki, binary, [LOAD_DCU_ID] + self.mass_ids,
                            rules=shipped_rules(), name="ostiar-rules")
        # Stopped as systemd stops it, gracefully: the mails the rules hold back (the start-up
        # summary) go out then; an immediate stop (SIGINT) logs them as not sent.
        self.ruled.stop_signal = signal.SIGTERM
        # The reconnect again with session resumption on: ostiar's tickets, nginx's session
        # cache and tickets; each server's figures go in its own column.
        self.resuming = {
            "nginx-4": Nginx(work, tools, pki, 4, resume=True),
            "ostiar": Ostiar(work, tools, pki, binary, [LOAD_DCU_ID] + self.mass_ids,
                             name="ostiar-resume", resume=True),
        }
        self.results: dict[str, dict[str, list[float]]] = {key: {} for key, *_ in FIGURES}
        self.lines: dict[str, list[int]] = {s.name: [0, 0, 0, 0] for s in self.servers}
        self.notes: list[str] = []
        self.running: Server | None = None

    def record(self, key: str, server: Server, value: float) -> None:
        self.results[key].setdefault(server.name, []).append(value)

    def note(self, text: str) -> None:
        self.notes.append(text)
        print(f"  note: {text}", flush=True)

    def fresh(self, server: Server) -> Server:
        server.start()
        self.running = server
        return server

    def done(self, server: Server) -> None:
        server.stop()
        self.running = None

    # --- figures -------------------------------------------------------------------------

    def lines_per_request(self, server: Server) -> int:
        """Log lines of one keep-alive heartbeat, counted on a quiet server: requests paced so
        that even a server that drops lines when the log socket is full (nginx) drops none."""
        marks = {}
        count = 10
        idle_holder.keepalive_heartbeats(
            server.port, str(self.pki / "load.crt"), str(self.pki / "load.key"), count,
            before=lambda: marks.setdefault("before", server.drain.settled_counts()), pause=0.05,
        )
        after = server.drain.settled_counts()
        return round((after[0] - marks["before"][0]) / count)

    def load_run(self, server: Server, protocol: str, per_request: int, seconds: float,
                 record: bool) -> None:
        cpu0, lines0 = proc_tree.cpu_us(server.pid), server.drain.settled_counts()
        if protocol == "h1":
            r = load_clients.wrk(self.tools, self.pki, server.port, seconds, self.plan.connections)
        else:
            r = load_clients.h2load(self.tools, self.pki, server.port, seconds,
                                    self.plan.connections, self.work / "h2load.log")
        lines1 = server.drain.settled_counts()
        # Read after the log has settled: lines still queued are part of the requests' cost.
        cpu1 = proc_tree.cpu_us(server.pid)
        if not record:
            return
        if r.errors:
            self.note(f"{server.name} {protocol}: {r.errors} failed requests")
        self.record(f"{protocol}_rps", server, r.req_per_s)
        self.record(f"{protocol}_p50", server, r.p50_ms)
        self.record(f"{protocol}_p99", server, r.p99_ms)
        self.record(f"{protocol}_cpu", server, (cpu1 - cpu0) / max(r.requests, 1))
        got_all, got_access = lines1[0] - lines0[0], lines1[1] - lines0[1]
        acc = self.lines[server.name]
        acc[0] += got_all
        acc[1] += per_request * r.requests
        acc[2] += got_access
        acc[3] += r.requests

    def handshakes(self, server: Server) -> None:
        cpu0 = proc_tree.cpu_us(server.pid)
        r = load_clients.swarm(self.tools, server.port, self.plan.handshakes,
                               self.plan.handshake_window, self.load_list, self.pki / "load.key",
                               close=True)
        server.drain.settled_counts()
        cpu1 = proc_tree.cpu_us(server.pid)
        if r.failed:
            self.note(f"{server.name} handshakes: {r.failed} failed:\n{r.failures}")
        self.record("hs_cpu", server, (cpu1 - cpu0) / max(r.answered, 1))

    def idle_memory(self, server: Server, protocol: str) -> None:
        cert, key = str(self.pki / "load.crt"), str(self.pki / "load.key")
        holder = [sys.executable, str(Path(__file__).parent / "idle_holder.py"), str(server.port)]
        # A few connections first, so that both workers have done their one-time set-up.
        subprocess.run(holder + ["16", protocol, cert, key], input="", capture_output=True,
                       timeout=60, check=True, text=True)
        time.sleep(0.5)
        before = proc_tree.rss_kib(server.pid)
        count = self.plan.idle_connections
        with subprocess.Popen(holder + [str(count), protocol, cert, key], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True) as proc:
            try:
                line = proc.stdout.readline().strip()
                if line != f"held {count}":
                    raise RuntimeError(f"idle holder: {line!r}")
                time.sleep(1.0)  # idle: past any work of the last answer
                after = proc_tree.rss_kib(server.pid)
            finally:
                proc.stdin.close()
                proc.wait(30)
        self.record(f"idle_{protocol}", server, (after - before) / count)

    def reconnect(self, server: Server, figure: str = "rc", name: str | None = None) -> None:
        """figure: the prefix of the figures; name: the column they go in (the server's own when
        None)."""
        column = server if name is None else self.servers[
            [s.name for s in self.servers].index(name)]
        cpu0 = proc_tree.cpu_us(server.pid)
        try:
            r = load_clients.swarm(self.tools, server.port, self.plan.reconnect_dcus,
                                   self.plan.reconnect_window, self.mass_list,
                                   self.pki / "mass/key.pem", close=False, timeout=120)
        except (RuntimeError, subprocess.TimeoutExpired) as error:
            # One server's failed reconnect is a finding of the run, not the end of it.
            self.note(f"{server.name} reconnect did not complete: {error}")
            return
        if isinstance(server, Ostiar):
            self.wait_mails_settled(server)
        cpu1 = proc_tree.cpu_us(server.pid)
        if r.failed:
            self.note(f"{server.name} reconnect: {r.failed} failed:\n{r.failures}")
        self.record(f"{figure}_last", column, r.last_answer_s)
        self.record(f"{figure}_cpu", column, (cpu1 - cpu0) / max(r.answered, 1))
        self.record(f"{figure}_failed", column, r.failed)

    def resumed_reconnect(self, server: Server, name: str, figure: str) -> None:
        """Every DCU connects once (full handshakes), its mails go out, all drop their
        connections, and all reconnect offering their sessions: the server's CPU from the drop
        to the second round's last answer, which a
        server without resumption answers with full handshakes. figure: "rs" (resuming) or
        "rb" (not)."""
        column = self.servers[[s.name for s in self.servers].index(name)]
        command = [str(self.tools / "dcu_swarm"), "127.0.0.1", str(server.port),
                   str(self.plan.reconnect_dcus), f"{self.plan.reconnect_window:g}",
                   str(self.mass_list), str(self.pki / "mass/key.pem"), "--timeout", "120",
                   "--resume"]
        swarm = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            first = swarm.stdout.readline()
            # The first round's mails of DCUs coming up are its own: the blip comes once every
            # DCU is up and the mails have gone out.
            if isinstance(server, Ostiar):
                self.wait_mails_settled(server)
            cpu0 = proc_tree.cpu_us(server.pid)
            swarm.stdin.write("go\n")
            swarm.stdin.close()
            second = swarm.stdout.readline()
            cpu1 = proc_tree.cpu_us(server.pid)
            failures = swarm.stderr.read().strip()
            swarm.wait(30)
        finally:
            if swarm.poll() is None:
                swarm.kill()
                swarm.wait()
        fields = second.split()
        values = dict(zip(fields[0::2], fields[1::2]))
        if not first or "answered" not in values:
            self.note(f"{server.name} resumed reconnect did not complete: {failures}")
            return
        if int(values["failed"]):
            self.note(f"{server.name} resumed reconnect: {values['failed']} failed:\n{failures}")
        answered = max(int(values["answered"]), 1)
        self.record(f"{figure}_cpu", column, (cpu1 - cpu0) / answered)
        if figure == "rs":
            self.record("rs_last", column, float(values["last_answer_s"]))
            self.record("rs_resumed", column, int(values["resumed"]))
            self.record("rs_failed", column, int(values["failed"]))

    @staticmethod
    def wait_mails_settled(server: Ostiar) -> None:
        count, since = server.mails(), time.monotonic()
        deadline = since + 120
        while time.monotonic() - since < MAILS_SETTLED_S and time.monotonic() < deadline:
            time.sleep(0.2)
            if server.mails() != count:
                count, since = server.mails(), time.monotonic()

    # --- the run -------------------------------------------------------------------------

    def one(self, server: Server, rep: int) -> None:
        plan = self.plan
        t = time.monotonic()
        self.fresh(server)
        per_request = self.lines_per_request(server)
        self.load_run(server, "h1", per_request, plan.warmup_seconds, record=False)
        self.load_run(server, "h1", per_request, plan.load_seconds, record=True)
        self.load_run(server, "h2", per_request, plan.load_seconds, record=True)
        self.handshakes(server)
        self.done(server)
        if server.name not in SHORT_SET:
            for protocol in ("h1", "h2"):
                self.fresh(server)
                self.idle_memory(server, protocol)
                self.done(server)
            if rep < plan.reconnect_repetitions:
                self.fresh(server)
                self.reconnect(server)
                self.done(server)
                if isinstance(server, Ostiar):
                    # Counted after the stop: mails the rules hold back go out then.
                    self.record("rc_mails", server, server.mails())
                    self.fresh(self.ruled)
                    self.reconnect(self.ruled, "rcr", server.name)
                    self.done(self.ruled)
                    self.record("rcr_mails", server, self.ruled.mails())
                if server.name in self.resuming:
                    self.fresh(server)
                    self.resumed_reconnect(server, server.name, "rb")
                    self.done(server)
                    resuming = self.fresh(self.resuming[server.name])
                    self.resumed_reconnect(resuming, server.name, "rs")
                    self.done(resuming)
        print(f"  {server.name}: {per_request} log lines per heartbeat, "
              f"{time.monotonic() - t:.0f} s", flush=True)

    def run(self) -> None:
        n = len(self.servers)
        for rep in range(self.plan.repetitions):
            order = self.servers[rep % n:] + self.servers[:rep % n]
            print(f"repetition {rep + 1}/{self.plan.repetitions}: "
                  f"{', '.join(s.name for s in order)}", flush=True)
            for server in order:
                self.one(server, rep)

    def stop(self) -> None:
        if self.running is not None:
            self.running.stop()

    # --- the table -----------------------------------------------------------------------

    def table(self) -> str:
        names = [s.name for s in self.servers]

        def fmt(v: float) -> str:
            if v >= 1000:
                return f"{v / 1000:.1f}k"
            if v >= 100:
                return f"{v:.0f}"
            if v >= 10:
                return f"{v:.1f}"
            return f"{v:.2f}"

        head = ["figure", "unit"] + [f"{n} min/med/max" for n in names] + ["ostiar/nginx-4"]
        rows = [head, ["---"] * len(head)]
        for key, label, unit, _ in FIGURES:
            row = [label, unit]
            for name in names:
                values = self.results[key].get(name, [])
                row.append(" / ".join(fmt(v) for v in (min(values), statistics.median(values),
                                                       max(values))) if values else "–")
            ours = self.results[key].get("ostiar")
            ref = self.results[REFERENCE.get(key, key)].get("nginx-4")
            ratio = "–"
            if ours and ref and statistics.median(ref) > 0:
                ratio = f"{statistics.median(ours) / statistics.median(ref):.2f}"
            row.append(ratio)
            rows.append(row)
        # The resumed reconnect's target: a quarter of the full one's CPU, or less.
        row = ["reconnect after a blip: server CPU per DCU, resumed / full", ""]
        for name in names:
            full = self.results["rb_cpu"].get(name)
            resumed = self.results["rs_cpu"].get(name)
            row.append(f"{statistics.median(resumed) / statistics.median(full):.2f}"
                       if full and resumed and statistics.median(full) > 0 else "–")
        rows.append(row + [""])
        row = ["log lines received / expected (keep-alive runs)", "lines"]
        for name in names:
            got, want, _, _ = self.lines[name]
            row.append(f"{got} / {want}" + (f" ({want - got} lost)" if got < want else ""))
        rows.append(row + [""])
        row = ["access lines received / requests answered", "lines"]
        for name in names:
            _, _, got, want = self.lines[name]
            row.append(f"{got} / {want}")
        rows.append(row + [""])
        return "\n".join("| " + " | ".join(r) + " |" for r in rows)


def main() -> int:
    work, tools, pki, binary = (Path(a) for a in sys.argv[1:5])
    plan = QUICK if "--quick" in sys.argv[5:] else FULL
    bench = Bench(work, tools, pki, binary, plan)
    # The trap of bench/run sends SIGTERM; leave through the finally below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    started = time.monotonic()
    load_before = os.getloadavg()
    try:
        bench.run()
    finally:
        bench.stop()
    print()
    print(f"{'quick' if plan is QUICK else 'full'} run, {plan.repetitions} repetitions, "
          f"{time.monotonic() - started:.0f} s; medians' ratio in the last column "
          f"(below 1 is better for ostiar, except req/s)")
    load_after = os.getloadavg()
    print(f"load average (1 min) before {load_before[0]:.1f}, after {load_after[0]:.1f}; "
          f"anything else running on the {len(os.sched_getaffinity(0))} CPUs of the run shows in "
          "every figure")
    queue = Path("/proc/sys/net/unix/max_dgram_qlen").read_text().strip()
    print(f"a log socket holds {queue} datagrams before a sender must wait "
          f"(net.unix.max_dgram_qlen)")
    print()
    print(bench.table())
    for text in bench.notes:
        print(f"note: {text}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
