"""Starts the real service binary, unchanged, the way a host would, but with its system log and
its `mail` command replaced by the test's own.

The binary runs through scripts/run-with-private-syslog: a private mount namespace whose /dev is a
fresh tmpfs where /dev/log is the test's datagram socket (or absent), with the working directory
set to the test's and the fake `mail` first on PATH. The script execs the binary, so the pid of the
child is the service's pid.
"""

from __future__ import annotations

import contextlib
import datetime
import os
import signal
import subprocess
import time
from pathlib import Path

from config_file import free_port, render_config
from fake_mail import FakeMail
from pki import Pki
from syslog_collector import SyslogCollector

REPO_ROOT = Path(__file__).resolve().parents[2]
NAMESPACE_RUNNER = REPO_ROOT / "scripts" / "run-with-private-syslog"
# The service runs in a time zone far from UTC (a POSIX TZ rule, no zone files needed), so that
# log time stamps in UTC instead of local time show up.
SERVICE_TZ = "OST-05:30"
SERVICE_UTC_OFFSET = datetime.timedelta(hours=5, minutes=30)
# The service is ready for signals once it catches or ignores each of these.
_CONTROL_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT, signal.SIGHUP)


def _status_masks(status_path: Path) -> dict[str, int]:
    masks = {}
    for line in status_path.read_text().splitlines():
        name, _, value = line.partition(":")
        if name in ("SigBlk", "SigIgn", "SigCgt"):
            masks[name] = int(value.strip(), 16)
    return masks


class ServiceProcess:
    def __init__(self, proc: subprocess.Popen, stdout_path: Path, stderr_path: Path) -> None:
        self.proc = proc
        self.pid = proc.pid
        self._stdout_path = stdout_path
        self._stderr_path = stderr_path
        self.started = time.monotonic()

    @property
    def stdout(self) -> str:
        return self._stdout_path.read_bytes().decode("utf-8", errors="replace")

    @property
    def stderr(self) -> str:
        return self._stderr_path.read_bytes().decode("utf-8", errors="replace")

    def is_running(self) -> bool:
        return self.proc.poll() is None

    def signal_masks(self) -> dict[str, int]:
        """SigBlk, SigIgn and SigCgt of the main thread."""
        return _status_masks(Path(f"/proc/{self.pid}/status"))

    def _handles_control_signals(self, binary: Path) -> bool:
        try:
            if Path(os.readlink(f"/proc/{self.pid}/exe")) != binary:
                return False  # still the namespace prelude
            masks = _status_masks(Path(f"/proc/{self.pid}/status"))
        except (FileNotFoundError, ProcessLookupError):
            return False
        # Only a caught or ignored signal counts: blocked masks also show up for a moment while
        # glibc creates a thread, long before the service's handlers exist.
        for sig in _CONTROL_SIGNALS:
            bit = 1 << (int(sig) - 1)
            if not (masks["SigCgt"] | masks["SigIgn"]) & bit:
                return False
        return True

    def wait_ready(self, binary: Path, timeout: float = 10.0) -> None:
        """Waits until the service has taken over SIGINT, SIGTERM, SIGQUIT and SIGHUP, so a
        signal sent from now on meets the service's own handling rather than the default. The
        service does that last in its start-up, after the listener is bound."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.is_running():
                raise AssertionError(
                    f"service exited with {self.proc.returncode} before it was ready; "
                    f"stderr: {self.stderr!r}"
                )
            if self._handles_control_signals(binary):
                return
            time.sleep(0.02)
        raise AssertionError(f"service not ready within {timeout} s; stderr: {self.stderr!r}")

    def send(self, sig: signal.Signals) -> None:
        os.kill(self.pid, sig)

    def pause(self, timeout: float = 10.0) -> None:
        """Stops the service with SIGSTOP and waits until every thread has stopped: kill()
        returns before they have, and a thread still running may answer meanwhile."""
        self.send(signal.SIGSTOP)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if all(state == "T" for state in self._thread_states()):
                return
            time.sleep(0.01)
        raise AssertionError(f"service not stopped within {timeout} s: {self._thread_states()}")

    def _thread_states(self) -> list[str]:
        states = []
        for stat in Path(f"/proc/{self.pid}/task").glob("*/stat"):
            with contextlib.suppress(FileNotFoundError, ProcessLookupError):
                # The state follows the command name, which is in parentheses.
                states.append(stat.read_text().rpartition(")")[2].split()[0])
        return states

    def wait_exit(self, timeout: float = 10.0) -> int:
        """The exit status; a negative number -N means killed by signal N."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"service still running {timeout} s later") from None

    def kill(self) -> None:
        if self.is_running():
            self.proc.kill()
            self.proc.wait(10)


class Workspace:
    """One test's private world: the service's working directory with its certificate files, the
    log socket with its collector, the fake `mail`, and the service processes started here."""

    def __init__(self, root: Path, pki: Pki, binary: Path) -> None:
        self.root = root
        self.pki = pki
        self.binary = binary
        self.work_dir = root / "work"
        self.work_dir.mkdir()
        pki.install_server_files(self.work_dir)
        self.port = free_port()
        self.mail = FakeMail(root / "bin", root / "mail")
        self.log = SyslogCollector(root / "log.sock", SERVICE_UTC_OFFSET)
        self._processes: list[ServiceProcess] = []
        self._held: list = []
        self._runs = 0

    @property
    def config_path(self) -> Path:
        return self.work_dir / "ostiar_conf.toml"

    def write_config(self, **overrides) -> str:
        """Writes a valid configuration listening on this workspace's port, with overrides."""
        text = render_config(**{"port": self.port, **overrides})
        self.config_path.write_text(text)
        return text

    def write_config_bytes(self, content: bytes) -> None:
        self.config_path.write_bytes(content)

    def start(self, syslog: str | None = "/dev/log", socket_path: Path | None = None,
              extra_env: dict[str, str] | None = None,
              prefix: list[str] | None = None) -> ServiceProcess:
        """Starts the service. syslog: "/dev/log", "/var/run/syslog" (the socket appears there
        and /dev/log does not exist) or None (no system log socket at all). socket_path: the
        socket to put there instead of the collector's. extra_env: added to the environment.
        prefix: a command that execs the rest, such as `ip netns exec NAME`."""
        socket_text = str(socket_path or self.log.path)
        options = {
            "/dev/log": ["--dev-log", socket_text],
            "/var/run/syslog": ["--var-run-syslog", socket_text],
            None: ["--no-syslog"],
        }[syslog]
        self._runs += 1
        stdout_path = self.root / f"stdout-{self._runs}"
        stderr_path = self.root / f"stderr-{self._runs}"
        env = {
            "PATH": f"{self.mail_bin_dir}:/usr/local/bin:/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "TZ": SERVICE_TZ,
            **(extra_env or {}),
        }
        with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
            proc = subprocess.Popen(
                [*(prefix or []), "/bin/sh", str(NAMESPACE_RUNNER), *options, "--cwd",
                 str(self.work_dir), "--", str(self.binary)],
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=err,
                env=env,
            )
        service = ServiceProcess(proc, stdout_path, stderr_path)
        self._processes.append(service)
        return service

    def start_ready(self, syslog: str | None = "/dev/log") -> ServiceProcess:
        service = self.start(syslog)
        service.wait_ready(self.binary)
        return service

    @property
    def mail_bin_dir(self) -> Path:
        return self.root / "bin"

    def hold(self, resource) -> None:
        """Keeps something (a socket occupying a port, say) open until the test ends."""
        self._held.append(resource)

    def close(self) -> None:
        for service in self._processes:
            service.kill()
        for resource in self._held:
            resource.close()
        self.log.close()
