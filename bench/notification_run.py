#!/usr/bin/env python3
"""Runs the real ostiar binary and prints the mails its notification rules send.

  restart   300 DCUs (dcu-N@127.0.1.K) with the shipped [global.notification] settings: one
            heartbeat from each after the start, the mails until the start-up settle has ended,
            then a stop (SIGTERM), a new start, heartbeats again and the mails of that start.
  flapping  one DCU with heartbeat_timeout = 0, so that every watchdog scan (every 30 s) marks it
            DOWN and its next heartbeat UP; small flap settings show the flapping mail and the
            "no longer flapping" mail within a few minutes.

usage: notification_run.py OSTIAR_BINARY [restart|flapping|both] [--startup-seconds N]
                          [--silent-at-restart N]

Needs root (scripts/run-with-private-syslog makes a private mount namespace whose /dev/log is this
script's socket). The fake `mail` first on the service's PATH records each call with its time.
Everything talks over loopback; every wait is bounded.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import datetime
import os
import shlex
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import tomllib
from pathlib import Path

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

sys.path.insert(0, str(Path(__file__).resolve().parent))
import make_certs  # noqa: E402

REPO_ROOT = Path(__file__).resolve().parents[1]
NAMESPACE_RUNNER = REPO_ROOT / "scripts" / "run-with-private-syslog"
SHIPPED_CONFIG = REPO_ROOT / "packaging" / "ostiar_conf.toml"
SOURCES = 8  # source addresses 127.0.1.1 .. 127.0.1.8
CONCURRENCY = 16  # heartbeats in flight at once
WATCHDOG_PERIOD = 30

_FAKE_MAIL = """#!/bin/sh
dir={record_dir}
n=1
while ! mkdir "$dir/call-$n" 2>/dev/null; do
    n=$((n + 1))
    [ "$n" -le 10000 ] || exit 99
done
date +%s.%N > "$dir/call-$n/time"
[ "$#" -eq 0 ] || printf '%s\\0' "$@" > "$dir/call-$n/args"
cat > "$dir/call-$n/stdin"
: > "$dir/call-$n/done"
"""


def now_text(epoch: float | None = None) -> str:
    moment = datetime.datetime.fromtimestamp(time.time() if epoch is None else epoch)
    return moment.strftime("%H:%M:%S")


class LogSocket:
    """The service's /dev/log: keeps every message (the part after "tag[pid]: ") with its time."""

    def __init__(self, path: Path) -> None:
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(path))
        self.sock.settimeout(0.2)
        self.path = path
        self.lines: list[tuple[float, str]] = []
        self._lock = threading.Lock()
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            text = data.decode("utf-8", "replace").rstrip("\n")
            _, sep, message = text.partition("]: ")
            with self._lock:
                self.lines.append((time.time(), message if sep else text))

    def matching(self, predicate) -> list[tuple[float, str]]:
        with self._lock:
            return [line for line in self.lines if predicate(line[1])]

    def close(self) -> None:
        self._stop = True
        self._thread.join()
        self.sock.close()


class Mails:
    def __init__(self, root: Path) -> None:
        self.bin_dir = root / "bin"
        self.record_dir = root / "mail"
        self.bin_dir.mkdir()
        self.record_dir.mkdir()
        script = self.bin_dir / "mail"
        script.write_text(_FAKE_MAIL.format(record_dir=shlex.quote(str(self.record_dir))))
        script.chmod(0o755)

    def calls(self) -> list[tuple[float, list[str], str]]:
        """(time, arguments, standard input) of every finished call, in order."""
        found = []
        for call in self.record_dir.glob("call-*"):
            if (call / "done").exists():
                args_file = call / "args"
                args = []
                if args_file.exists():
                    args = args_file.read_bytes().decode().split("\0")[:-1]
                found.append(
                    (
                        int(call.name.removeprefix("call-")),
                        float((call / "time").read_text()),
                        args,
                        (call / "stdin").read_bytes().decode("utf-8", "replace"),
                    )
                )
        return [(t, args, body) for _, t, args, body in sorted(found)]

    def wait_for(self, count: int, timeout: float) -> list:
        deadline = time.monotonic() + timeout
        while True:
            calls = self.calls()
            if len(calls) >= count or time.monotonic() >= deadline:
                return calls
            time.sleep(0.2)


def subject(args: list[str]) -> str:
    return args[args.index("-s") + 1] if "-s" in args else "(no subject)"


def print_mails(title: str, calls, since: int = 0, body_lines: int | None = None) -> None:
    print(f"--- {title}: {len(calls) - since} mail(s)")
    for when, args, body in calls[since:]:
        print(f"[{now_text(when)}] Subject: {subject(args)}")
        lines = body.rstrip("\n").split("\n")
        shown = lines if body_lines is None or len(lines) <= body_lines else lines[:body_lines]
        for line in shown:
            print(f"    {line}")
        if len(shown) < len(lines):
            print(f"    ... ({len(lines) - len(shown)} more body lines)")
    sys.stdout.flush()


class Site:
    """The certificates, the working directory, the log socket and the fake `mail` of one run."""

    def __init__(self, root: Path, dcu_count: int) -> None:
        self.root = root
        pki = root / "pki"
        pki.mkdir()
        ca_cert, ca_key = make_certs.make_base(pki)
        self.ca = pki / "ca.crt"
        work = root / "work"
        (work / "ca").mkdir(parents=True)
        (work / "ca" / "ca.crt").write_bytes(self.ca.read_bytes())
        (work / "key.pem").write_bytes((pki / "server.key").read_bytes())
        (work / "key.pem").chmod(0o600)
        (work / "cert.pem").write_bytes((pki / "server.crt").read_bytes())
        self.work = work
        # One shared ECDSA key: signing 300 certificates then takes a second or two.
        key = ec.generate_private_key(ec.SECP256R1())
        self.key = pki / "dcu.key"
        self.key.write_bytes(make_certs._pem_key(key))
        self.dcus: list[tuple[str, str, Path]] = []
        for n in range(1, dcu_count + 1):
            dcu_id, address = f"dcu-{n}", f"127.0.1.{1 + (n - 1) % SOURCES}"
            cert = make_certs._leaf(
                f"{dcu_id}@{address}", ca_cert, ca_key, key.public_key(), "client"
            )
            path = pki / f"{dcu_id}.pem"
            path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
            self.dcus.append((dcu_id, address, path))
        self.port = free_port()
        self.log = LogSocket(root / "log.sock")
        self.mails = Mails(root)
        self.service: subprocess.Popen | None = None

    def write_config(self, notification: dict, heartbeat_timeout: int) -> None:
        lines = [
            "[server]",
            "ip = '127.0.0.1'",
            f"port = {self.port}",
            "log_level = 3",
            "",
            "[smtp]",
            "fqdn = ''",
            "port = 25",
            "auth_type = ''",
            "username = ''",
            "password = ''",
            "",
            "[global.notification]",
            "email = ['security@example.org']",
            "sender = 'ostiar@localhost'",
            *(f"{key} = {value}" for key, value in notification.items()),
            "",
            "[global.dcu]",
            "door_timeout = 5",
            f"heartbeat_timeout = {heartbeat_timeout}",
            "",
        ]
        for dcu_id, _, _ in self.dcus:
            lines += ["[[dcu_list]]", f"id_string = '{dcu_id}'", ""]
        (self.work / "ostiar_conf.toml").write_text("\n".join(lines))

    def start(self, binary: Path) -> None:
        env = {"PATH": f"{self.mails.bin_dir}:/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8"}
        if "TZ" in os.environ:
            env["TZ"] = os.environ["TZ"]
        self.service = subprocess.Popen(
            ["/bin/sh", str(NAMESPACE_RUNNER), "--dev-log", str(self.log.path),
             "--cwd", str(self.work), "--", str(binary)],
            stdin=subprocess.DEVNULL,
            env=env,
        )
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.service.poll() is not None:
                raise SystemExit(f"ostiar exited with {self.service.returncode} at its start")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("ostiar does not accept connections within 30 s")

    def stop(self) -> tuple[int, float]:
        """SIGTERM; the exit status and how long the stop took."""
        assert self.service is not None
        began = time.monotonic()
        self.service.send_signal(signal.SIGTERM)
        status = self.service.wait(60)
        return status, time.monotonic() - began

    def heartbeat(self, index: int) -> int:
        dcu_id, address, cert = self.dcus[index]
        context = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cafile=str(self.ca))
        context.load_cert_chain(str(cert), str(self.key))
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as raw:
            raw.settimeout(20)
            raw.bind((address, 0))
            raw.connect(("127.0.0.1", self.port))
            with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                tls.sendall(
                    b"GET /heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                )
                answer = b""
                while b"\r\n" not in answer:
                    chunk = tls.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
        return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/") else 0

    def heartbeats(self, indexes) -> list[int]:
        with concurrent.futures.ThreadPoolExecutor(CONCURRENCY) as pool:
            return list(pool.map(self.heartbeat, indexes))

    def close(self) -> None:
        if self.service is not None and self.service.poll() is None:
            self.service.kill()
            self.service.wait(10)
        self.log.close()


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def shipped_notification() -> dict:
    rules = tomllib.loads(SHIPPED_CONFIG.read_text())["global"]["notification"]
    keys = ["group_seconds", "flap_changes", "flap_minutes", "startup_seconds", "retry_seconds"]
    return {key: rules[key] for key in keys if key in rules}


def run_restart(binary: Path, root: Path, startup_seconds: int | None, silent: int) -> int:
    began = time.monotonic()
    site = Site(root, 300)
    rules = shipped_notification()
    if startup_seconds is not None:
        print(f"startup_seconds {rules.get('startup_seconds')} shortened to {startup_seconds}")
        rules["startup_seconds"] = startup_seconds
    # One heartbeat per DCU and start: a timeout longer than the run keeps every DCU up, so
    # the mails show the start alone.
    heartbeat_timeout = 3600
    site.write_config(rules, heartbeat_timeout)
    print(f"restart: 300 DCUs, {rules}, heartbeat_timeout = {heartbeat_timeout}")
    settle = rules.get("startup_seconds", 0)
    group = rules.get("group_seconds", 0)
    total = 0
    try:
        for start in (1, 2):
            before = len(site.mails.calls())
            ups_before = len(site.log.matching(lambda m: m.endswith(" is UP")))
            site.start(binary)
            started = time.monotonic()
            print(f"[{now_text()}] start {start}: ostiar accepts connections")
            hb_began = time.monotonic()
            # At the restart the last `silent` DCUs stay silent, as slow doors would.
            calling = len(site.dcus) - (silent if start == 2 else 0)
            codes = site.heartbeats(range(calling))
            ok = sum(code == 200 for code in codes)
            print(
                f"[{now_text()}] start {start}: {ok} of {len(codes)} heartbeats answered 200 in "
                f"{time.monotonic() - hb_began:.1f} s"
            )
            # The settle ends startup_seconds after the start; a grouping window may hold the
            # summary a little longer. Wait for the first mail, then a few seconds for more.
            limit = settle + group + 30 - (time.monotonic() - started)
            site.mails.wait_for(before + 1, max(limit, 5))
            time.sleep(5)
            ups = len(site.log.matching(lambda m: m.endswith(" is UP"))) - ups_before
            print(f"[{now_text()}] start {start}: {ups} 'DCU ... is UP' log lines")
            status, took = site.stop()
            print(f"[{now_text()}] start {start}: SIGTERM, exit status {status} after {took:.1f} s")
            calls = site.mails.calls()
            print_mails(f"start {start}", calls, since=before, body_lines=6)
            total += len(calls) - before
            unsent = site.log.matching(lambda m: "notifications not sent" in m)
            for when, line in unsent:
                print(f"[{now_text(when)}] log: {line}")
    finally:
        site.close()
    print(f"restart: {total} mail(s) over 2 starts, runtime {time.monotonic() - began:.0f} s")
    return total


def run_flapping(binary: Path, root: Path) -> int:
    began = time.monotonic()
    site = Site(root, 1)
    rules = {"group_seconds": 0, "flap_changes": 3, "flap_minutes": 1, "startup_seconds": 0}
    site.write_config(rules, heartbeat_timeout=0)
    print(f"flapping: 1 DCU, {rules}, heartbeat_timeout = 0")
    down = lambda m: m == "ACU dcu-1 is DOWN"  # noqa: E731
    try:
        site.start(binary)
        print(f"[{now_text()}] ostiar accepts connections")
        # Flap for four watchdog scans: a heartbeat at once and after each of the first three
        # DOWNs; then silence, so that it keeps the DOWN state for flap_minutes.
        rounds = 4
        for n in range(rounds):
            code = site.heartbeat(0)
            print(f"[{now_text()}] heartbeat {n + 1}: {code}")
            deadline = time.monotonic() + WATCHDOG_PERIOD + 15
            while len(site.log.matching(down)) <= n and time.monotonic() < deadline:
                time.sleep(0.1)
            if len(site.log.matching(down)) <= n:
                print(f"[{now_text()}] no DOWN within {WATCHDOG_PERIOD + 15} s")
                break
        # Four mails are due: UP, DOWN, flapping, "no longer flapping".
        wait = rules["flap_minutes"] * 60 + 2 * WATCHDOG_PERIOD + 15
        site.mails.wait_for(4, wait)
        time.sleep(2)
        status, took = site.stop()
        print(f"[{now_text()}] SIGTERM, exit status {status} after {took:.1f} s")
        print("--- log lines of dcu-1:")
        for when, line in site.log.matching(lambda m: "dcu-1" in m and not m.startswith("DCU ID")):
            if "GET /heartbeat" not in line:
                print(f"[{now_text(when)}] {line}")
        calls = site.mails.calls()
        print_mails("flapping", calls)
    finally:
        site.close()
    print(f"flapping: {len(calls)} mail(s), runtime {time.monotonic() - began:.0f} s")
    return len(calls)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary", type=Path)
    parser.add_argument(
        "scenario", nargs="?", default="both", choices=["restart", "flapping", "both"]
    )
    parser.add_argument("--startup-seconds", type=int, default=None,
                        help="instead of the shipped startup_seconds (restart only)")
    parser.add_argument("--silent-at-restart", type=int, default=0, metavar="N",
                        help="the last N DCUs send no heartbeat after the restart (restart only)")
    args = parser.parse_args()
    binary = args.binary.resolve()
    with tempfile.TemporaryDirectory(prefix="ostiar-notify-") as tmp:
        if args.scenario in ("restart", "both"):
            (Path(tmp) / "restart").mkdir()
            run_restart(
                binary, Path(tmp) / "restart", args.startup_seconds, args.silent_at_restart
            )
        if args.scenario in ("flapping", "both"):
            (Path(tmp) / "flapping").mkdir()
            run_flapping(binary, Path(tmp) / "flapping")


if __name__ == "__main__":
    main()
