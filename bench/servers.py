"""The servers under test, each started fresh with its own log drain, and stopped again.

nginx runs from the Debian package with bench/nginx.conf.in. ostiar runs the way the black-box
tests run it: in a private mount namespace whose /dev/log is the drain's socket
(scripts/run-with-private-syslog), with the benchmark's `mail` stand-in first on PATH.
"""

from __future__ import annotations

import os
import re
import signal
import socket
import subprocess
import time
import tomllib
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
REPO_ROOT = BENCH_DIR.parent
ACCESS_MARKER = '"GET /heartbeat HTTP/'


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def ostiar_cipher_list() -> str:
    """The cipher list as ostiar's TLS context sets it, read from its source, so both servers
    offer the same list even after it changes."""
    text = (REPO_ROOT / "src/net/tls/tls_context.cpp").read_text()
    match = re.search(r"cipher_list\s*=\s*((?:\s*\"[^\"]*\")+)\s*;", text)
    if not match:
        raise RuntimeError("cipher list not found in src/net/tls/tls_context.cpp")
    return "".join(re.findall(r"\"([^\"]*)\"", match.group(1)))


def wait_port(port: int, proc: subprocess.Popen, timeout: float = 20.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode} before listening")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port} after {timeout} s")


class LogDrain:
    """bench/log_drain on a socket of its own; counts lines and access lines."""

    def __init__(self, tools: Path, path: Path) -> None:
        self.path = path
        self.proc = subprocess.Popen(
            # A little ahead of the servers and clients in the scheduler, as a log daemon that
            # keeps up; the same for every server.
            ["nice", "-n", "-5", str(tools / "log_drain"), str(path), ACCESS_MARKER],
            stdout=subprocess.PIPE, text=True,
        )
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("log drain did not start")
        os.chmod(path, 0o666)

    def counts(self) -> tuple[int, int]:
        """(all lines, access lines) so far."""
        self.proc.send_signal(signal.SIGUSR1)
        total, marked = self.proc.stdout.readline().split()
        return int(total), int(marked)

    def settled_counts(self, quiet: float = 0.3, timeout: float = 10.0) -> tuple[int, int]:
        """The counts once no more lines arrive (the server may still be writing its backlog)."""
        last = self.counts()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            time.sleep(quiet)
            now = self.counts()
            if now == last:
                return now
            last = now
        return last

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Server:
    name = ""

    def __init__(self, work: Path, tools: Path, pki: Path) -> None:
        self.work, self.tools, self.pki = work, tools, pki
        self.proc: subprocess.Popen | None = None
        self.drain: LogDrain | None = None
        self.port = 0

    @property
    def pid(self) -> int:
        return self.proc.pid

    def _command(self, run_dir: Path) -> tuple[list[str], dict[str, str]]:
        raise NotImplementedError

    def start(self) -> None:
        run_dir = self.work / self.name
        run_dir.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.drain = LogDrain(self.tools, run_dir / "log.sock")
        command, env = self._command(run_dir)
        with open(run_dir / "stderr", "wb") as err:
            self.proc = subprocess.Popen(
                command, stdin=subprocess.DEVNULL, stdout=err, stderr=err, env=env,
                start_new_session=True,
            )
        wait_port(self.port, self.proc)

    def stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(self.stop_signal)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None
        if self.drain is not None:
            self.drain.stop()
            self.drain = None


class Nginx(Server):
    stop_signal = signal.SIGTERM

    def __init__(self, work: Path, tools: Path, pki: Path, access_lines: int,
                 resume: bool = False) -> None:
        """resume: its session cache (shared by the workers) and tickets on."""
        super().__init__(work, tools, pki)
        self.access_lines = access_lines
        self.resume = resume
        self.name = f"nginx-{access_lines}" + ("-resume" if resume else "")

    def _command(self, run_dir: Path):
        (run_dir / "tmp").mkdir(exist_ok=True)
        logs = "\n".join(
            f"        access_log syslog:server=unix:{self.drain.path},tag=nginx,nohostname dcu;"
            for _ in range(self.access_lines)
        )
        conf = (BENCH_DIR / "nginx.conf.in").read_text()
        for field, value in {
            "@DIR@": str(run_dir), "@PORT@": str(self.port), "@PKI@": str(self.pki),
            "@CIPHERS@": ostiar_cipher_list(), "@ACCESS_LOGS@": logs,
            "@SESSION_CACHE@": "shared:SSL:64m" if self.resume else "off",
            "@SESSION_TICKETS@": "on" if self.resume else "off",
        }.items():
            conf = conf.replace(field, value)
        (run_dir / "nginx.conf").write_text(conf)
        command = ["nginx", "-p", str(run_dir), "-e", str(run_dir / "error.log"),
                   "-c", str(run_dir / "nginx.conf")]
        return command, {"PATH": "/usr/sbin:/usr/bin:/bin"}


def ostiar_config(port: int, dcu_ids: list[str], rules: dict[str, int] | None = None,
                  resume: bool = False) -> str:
    """rules: keys of [global.notification] beyond the recipients, such as the shipped ones;
    resume: [tls] resume_sessions."""
    lines = [
        "[server]", 'ip = "127.0.0.1"', f"port = {port}", "log_level = 3", "",
        "[smtp]", 'fqdn = ""', "port = 25", 'auth_type = ""', 'username = ""', 'password = ""', "",
        "[global.notification]", 'email = ["ops@example.org"]', 'sender = "ostiar@localhost"',
        *(f"{key} = {value}" for key, value in (rules or {}).items()), "",
        # A long heartbeat timeout: no DCU goes down (and mails) in the middle of a run.
        "[global.dcu]", "door_timeout = 5", "heartbeat_timeout = 3600", "",
        "[global.cards]", 'granted = ["04A1B2C3D4E5F6"]', "",
        *(["[tls]", "resume_sessions = true", ""] if resume else []),
    ]
    for dcu_id in dcu_ids:
        lines += ["[[dcu_list]]", f'id_string = "{dcu_id}"', ""]
    return "\n".join(lines)


def shipped_rules() -> dict[str, int]:
    """The notification rules of the shipped example configuration."""
    with open(REPO_ROOT / "packaging/ostiar_conf.toml", "rb") as f:
        notification = tomllib.load(f)["global"]["notification"]
    return {key: value for key, value in notification.items() if key not in ("email", "sender")}


class Ostiar(Server):
    stop_signal = signal.SIGINT

    def __init__(self, work: Path, tools: Path, pki: Path, binary: Path, dcu_ids: list[str],
                 rules: dict[str, int] | None = None, name: str = "ostiar",
                 resume: bool = False):
        super().__init__(work, tools, pki)
        self.binary, self.dcu_ids, self.rules, self.name = binary, dcu_ids, rules, name
        self.resume = resume

    @property
    def mail_count_path(self) -> Path:
        return self.work / self.name / "mails"

    def mails(self) -> int:
        """Mails handed to `mail` since the start."""
        try:
            return self.mail_count_path.stat().st_size
        except FileNotFoundError:
            return 0

    def _command(self, run_dir: Path):
        (run_dir / "ca").mkdir(exist_ok=True)
        (run_dir / "ca" / "ca.crt").write_bytes((self.pki / "ca.crt").read_bytes())
        (run_dir / "cert.pem").write_bytes((self.pki / "server.crt").read_bytes())
        (run_dir / "key.pem").write_bytes((self.pki / "server.key").read_bytes())
        (run_dir / "ostiar_conf.toml").write_text(
            ostiar_config(self.port, self.dcu_ids, self.rules, self.resume))
        self.mail_count_path.unlink(missing_ok=True)
        bin_dir = run_dir / "bin"
        bin_dir.mkdir(exist_ok=True)
        mail = bin_dir / "mail"
        if not mail.exists():
            mail.symlink_to(self.tools / "mail_sink")
        command = ["/bin/sh", str(REPO_ROOT / "scripts/run-with-private-syslog"),
                   "--dev-log", str(self.drain.path), "--cwd", str(run_dir), "--", str(self.binary)]
        return command, {"PATH": f"{bin_dir}:/usr/sbin:/usr/bin:/bin", "LANG": "C.UTF-8",
                         "BENCH_MAIL_COUNT": str(self.mail_count_path)}
