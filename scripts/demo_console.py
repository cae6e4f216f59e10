"""Runs ostiar in a demo working directory and shows, as they happen, its system log lines and the
mails it hands to `mail`.

The service runs through run-with-private-syslog, so its /dev/log is a socket that this script
reads (whether or not the machine has a system log daemon; the host's log is left alone). The demo's
`mail` command is a stand-in that drops each mail into <workdir>/outbox, which this script prints.
Ctrl-C (or SIGTERM) is passed on to the service, which then stops; this script ends with the
service's exit status.

A COMMAND given after "--" is started once, right after the service, with this script's standard
output, so that what it prints appears among the log lines; it is expected to wait for the service
itself. If it is still running when the service has stopped, it is terminated with everything it
started.

usage: demo_console.py WORKDIR OSTIAR_BINARY [-- COMMAND [ARG...]]
"""

from __future__ import annotations

import os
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


def print_new_mails(outbox: Path, shown: set[str]) -> None:
    for path in sorted(outbox.glob("*.txt")):
        if path.name not in shown:
            shown.add(path.name)
            print(path.read_text(errors="replace"), end="", flush=True)


def main() -> int:
    args = sys.argv[1:]
    companion_command: list[str] = []
    if "--" in args:
        split = args.index("--")
        args, companion_command = args[:split], args[split + 1:]
        if not companion_command:
            args = []
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    work_dir = Path(args[0]).resolve()
    binary = Path(args[1]).resolve()
    outbox = work_dir / "outbox"
    outbox.mkdir(exist_ok=True)

    socket_dir = Path(tempfile.mkdtemp(prefix="ostiar-demo-"))
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    log.bind(str(socket_dir / "log.sock"))

    env = {"PATH": f"{work_dir / 'bin'}:/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8"}
    if "TZ" in os.environ:
        env["TZ"] = os.environ["TZ"]
    # A session of its own: Ctrl-C reaches only this script, which passes it on exactly once.
    service = subprocess.Popen(
        ["/bin/sh", str(RUNNER), "--dev-log", str(socket_dir / "log.sock"), "--cwd", str(work_dir),
         "--", str(binary)],
        stdin=subprocess.DEVNULL,
        env=env,
        start_new_session=True,
    )
    print(f"ostiar runs in {work_dir} (pid {service.pid}); its log lines follow. Ctrl-C stops it.",
          flush=True)
    companion = None
    if companion_command:
        # A process group of its own, so that it can be ended together with its children.
        companion = subprocess.Popen(companion_command, stdin=subprocess.DEVNULL, process_group=0)

    stop_requested_at: list[float] = []

    def pass_on(signum: int, _frame) -> None:
        if service.poll() is None:
            os.kill(service.pid, signum)
        stop_requested_at.append(time.monotonic())

    signal.signal(signal.SIGINT, pass_on)
    signal.signal(signal.SIGTERM, pass_on)

    shown: set[str] = set()
    try:
        while True:
            exited = service.poll() is not None
            ready, _, _ = select.select([log], [], [], 0.2)
            while ready:
                try:
                    line = log.recv(1 << 16, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    break
                print(line.decode("utf-8", errors="replace"), flush=True)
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
        log.close()
        shutil.rmtree(socket_dir, ignore_errors=True)

    status = service.returncode
    print(f"ostiar exited with status {status}", flush=True)
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
