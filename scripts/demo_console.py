"""Runs ostiar in a demo working directory and shows, as they happen, its system log lines and the
mails it hands to `mail`.

The service runs through run-with-private-syslog, so its /dev/log is a socket that this script
reads (whether or not the machine has a system log daemon; the host's log is left alone). The demo's
`mail` command is a stand-in that drops each mail into <workdir>/outbox, which this script prints.
Ctrl-C (or SIGTERM) is passed on to the service, which then stops; this script ends with the
service's exit status.

With --check, that program (ostiar-check) is first run as `CHECK -C WORKDIR` in the environment
the service will get: the same log socket, the same PATH with the demo's `mail`. When it reports
errors, the service is not started and this script ends with the check's exit status.

A COMMAND given after "--" is started once, as soon as the service logs that it accepts
connections, with this script's standard output, so that what it prints appears among the log
lines. If it is still running when the service has stopped, it is terminated with everything it
started.

Load runs (from COMMAND or from another terminal) bring thousands of log lines per second. When
requests come that fast, their per-request lines (access lines, identification, heartbeats,
cards, events) are counted instead of shown, until none has come for a second; then their number
is printed. Other lines (a DCU going UP, errors, mails) are still shown, up to 20 per burst.

usage: demo_console.py WORKDIR OSTIAR_BINARY [--check CHECK_BINARY] [-- COMMAND [ARG...]]
"""

from __future__ import annotations

import collections
import os
import pwd
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

RUNNER = Path(__file__).resolve().parent / "run-with-private-syslog"
STOP_GRACE_SECONDS = 40  # a graceful stop may take up to 30 s
# The line by which the service tells that it accepts connections.
READY_MARK = 'Starting "ostiar-https-'
# At most this many datagrams per pass, so that mails and bursts are seen to under load too.
READ_BATCH = 5000

# The service's per-request lines, by the kind the burst summary counts them under.
ACCESS_LINE = re.compile(r'^\S+ "\S+ .* HTTP/\d\.\d" \d{3} \d+ "')
REQUEST_LINE_KINDS = (
    ("Reader config: ", "heartbeat"),
    ("Card: ", "card"),
    ("DCU ID: ", "event"),
    ("CN[1] ", "identification"),
    ("DCU id_string: ", "identification"),
    ("Error in response: ", "refusal"),
    ("Failed during Query extractor deserialization", "refusal"),
)
SYSLOG_LINE = re.compile(r"^<\d+>.{15} [^\[\s]+\[\d+\]: (.*)$", re.DOTALL)


def request_line_kind(line: str) -> str | None:
    match = SYSLOG_LINE.match(line)
    message = match.group(1) if match else line
    if ACCESS_LINE.match(message):
        return "access"
    for prefix, kind in REQUEST_LINE_KINDS:
        if message.startswith(prefix):
            return kind
    return None


class LogView:
    """Prints log lines; in a burst of requests counts their lines instead."""

    # A burst is the demo's run of heartbeats: 60 lines in 0.25 s are some 15 requests, more
    # than a pasted block of hand-typed requests brings at any speed.
    BURST_LINES = 60  # per-request lines within BURST_WINDOW that start a burst
    BURST_WINDOW = 0.25
    BURST_END = 1.0  # a burst ends when no per-request line has come for this long
    OTHERS_SHOWN = 20  # other lines shown during one burst; the rest are counted too

    def __init__(self) -> None:
        self.recent: collections.deque[float] = collections.deque()
        self.in_burst = False
        self.counts: collections.Counter[str] = collections.Counter()
        self.others_shown = 0
        self.last_request_line = 0.0

    def add(self, line: str, now: float) -> None:
        kind = request_line_kind(line)
        if kind is None:
            if self.in_burst:
                if self.others_shown >= self.OTHERS_SHOWN:
                    self.counts["other"] += 1
                    return
                self.others_shown += 1
            print(line, flush=True)
            return
        self.last_request_line = now
        if self.in_burst:
            self.counts[kind] += 1
            return
        print(line, flush=True)
        self.recent.append(now)
        while self.recent and now - self.recent[0] > self.BURST_WINDOW:
            self.recent.popleft()
        if len(self.recent) >= self.BURST_LINES:
            self.in_burst = True
            self.recent.clear()
            print("[console] requests are coming fast: their log lines are counted, not shown, "
                  "until they pause for a second", flush=True)

    def tick(self, now: float) -> None:
        if self.in_burst and now - self.last_request_line >= self.BURST_END:
            self.end_burst()

    def end_burst(self) -> None:
        if not self.in_burst:
            return
        counts = self.counts
        total = sum(counts.values())
        parts = [f"{counts['access']} access lines (one per request)",
                 f"{counts['heartbeat']} heartbeats (Reader config)",
                 f"{counts['card']} card requests", f"{counts['event']} events",
                 f"{counts['identification']} identification lines"]
        if counts["refusal"]:
            parts.append(f"{counts['refusal']} refusals")
        if counts["other"]:
            parts.append(f"{counts['other']} other lines")
        print(f"[console] {total} more log lines of requests not shown: {', '.join(parts)}",
              flush=True)
        self.in_burst = False
        self.counts.clear()
        self.others_shown = 0


def print_new_mails(outbox: Path, shown: set[str]) -> None:
    for path in sorted(outbox.glob("*.txt")):
        if path.name not in shown:
            shown.add(path.name)
            print(path.read_text(errors="replace"), end="", flush=True)


def in_namespace(socket_path: Path, command: list[str], cwd: Path | None = None) -> list[str]:
    runner = ["/bin/sh", str(RUNNER), "--dev-log", str(socket_path)]
    if cwd is not None:
        runner += ["--cwd", str(cwd)]
    return runner + ["--", *command]


def parse_arguments(argv: list[str]) -> tuple[list[str], str | None, list[str]] | None:
    args = list(argv)
    companion: list[str] = []
    if "--" in args:
        split = args.index("--")
        args, companion = args[:split], args[split + 1:]
        if not companion:
            return None
    check = None
    if "--check" in args:
        at = args.index("--check")
        if at + 1 >= len(args):
            return None
        check = args[at + 1]
        del args[at:at + 2]
    if len(args) != 2:
        return None
    return args, check, companion


def main() -> int:
    parsed = parse_arguments(sys.argv[1:])
    if parsed is None:
        print(__doc__, file=sys.stderr)
        return 2
    (work_dir_arg, binary_arg), check, companion_command = parsed
    work_dir = Path(work_dir_arg).resolve()
    binary = Path(binary_arg).resolve()
    outbox = work_dir / "outbox"
    outbox.mkdir(exist_ok=True)

    stop_requested_at: list[float] = []
    service: subprocess.Popen | None = None

    def pass_on(signum: int, _frame) -> None:
        if service is not None and service.poll() is None:
            os.kill(service.pid, signum)
        stop_requested_at.append(time.monotonic())

    signal.signal(signal.SIGINT, pass_on)
    signal.signal(signal.SIGTERM, pass_on)

    socket_dir = Path(tempfile.mkdtemp(prefix="ostiar-demo-"))
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    log.bind(str(socket_dir / "log.sock"))

    env = {"PATH": f"{work_dir / 'bin'}:/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8"}
    if "TZ" in os.environ:
        env["TZ"] = os.environ["TZ"]

    companion = None
    view = LogView()
    try:
        if check is not None:
            # The demo's service runs as whoever runs the demo, so its files are checked as that
            # user.
            user = pwd.getpwuid(os.getuid()).pw_name
            print(f"$ {check} -C {work_dir_arg} --user {user}"
                  "   (with the service's log socket and PATH)",
                  flush=True)
            # A session of its own, like the service: a signal meant for the demo waits for it.
            status = subprocess.run(in_namespace(socket_dir / "log.sock",
                                                 [check, "-C", work_dir_arg, "--user", user]),
                                    stdin=subprocess.DEVNULL, env=env, start_new_session=True,
                                    check=False).returncode
            if status != 0:
                print(f"ostiar-check reported errors (exit status {status}); the service is not "
                      "started", flush=True)
                return status if status > 0 else 1
            if stop_requested_at:
                return 0
            print(flush=True)

        # A session of its own: Ctrl-C reaches only this script, which passes it on exactly once.
        service = subprocess.Popen(
            in_namespace(socket_dir / "log.sock", [str(binary)], cwd=work_dir),
            stdin=subprocess.DEVNULL,
            env=env,
            start_new_session=True,
        )
        print(f"ostiar runs in {work_dir} (pid {service.pid}); its log lines follow. "
              "Ctrl-C stops it.", flush=True)

        shown: set[str] = set()
        while True:
            exited = service.poll() is not None
            ready, _, _ = select.select([log], [], [], 0.2)
            for _ in range(READ_BATCH if ready else 0):
                try:
                    datagram = log.recv(1 << 16, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    break
                line = datagram.decode("utf-8", errors="replace")
                view.add(line, time.monotonic())
                if companion is None and companion_command and READY_MARK in line:
                    # A process group of its own, so that it can be ended with its children.
                    companion = subprocess.Popen(companion_command, stdin=subprocess.DEVNULL,
                                                 process_group=0)
            view.tick(time.monotonic())
            print_new_mails(outbox, shown)
            if companion is not None:
                companion.poll()  # reaps it once it has finished
            if exited:
                break
            if stop_requested_at and time.monotonic() - stop_requested_at[0] > STOP_GRACE_SECONDS:
                service.kill()
    finally:
        if companion is not None and companion.poll() is None:
            try:
                os.killpg(companion.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            companion.wait()
        view.end_burst()
        log.close()
        shutil.rmtree(socket_dir, ignore_errors=True)

    status = service.returncode
    print(f"ostiar exited with status {status}", flush=True)
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
