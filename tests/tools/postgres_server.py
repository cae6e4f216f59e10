"""A private PostgreSQL server for a test: Debian's binaries, a fresh cluster in a temporary
directory, listening only on a Unix socket there. PostgreSQL refuses to run as root, so the
cluster belongs to the package's postgres user (or nobody) and its commands run as that user."""

from __future__ import annotations

import glob
import os
import pwd
import shutil
import subprocess
import tempfile
from pathlib import Path
from urllib.parse import quote

COMMAND_TIMEOUT = 60.0


def server_binaries() -> Path | None:
    """The newest installed server's bin directory, or None."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                   key=lambda path: int(Path(path).parent.parent.name))
    return Path(found[-1]).parent if found else None


def why_not_runnable() -> str | None:
    if server_binaries() is None:
        return "no PostgreSQL server is installed (scripts/deps installs postgresql)"
    if os.geteuid() != 0:
        return "starting a server as another user needs root"
    if shutil.which("runuser") is None:
        return "runuser (util-linux) is missing"
    return None


class PostgresServer:
    """Superuser `ostiar` with a password; the password is asked for on the socket too."""

    def __init__(self, password: str = "s3cret-pw") -> None:
        reason = why_not_runnable()
        assert reason is None, reason
        self.bin = server_binaries()
        self.password = password
        self.user = "postgres" if _user_exists("postgres") else "nobody"
        # Not under pytest's tmp_path: its parents are closed to other users.
        self.dir = Path(tempfile.mkdtemp(prefix="ostiar-pg-"))
        owner = pwd.getpwnam(self.user)
        os.chown(self.dir, owner.pw_uid, owner.pw_gid)
        password_file = self.dir / "password"
        password_file.write_text(password + "\n")
        os.chown(password_file, owner.pw_uid, owner.pw_gid)
        self._as_server([self.bin / "initdb", "-D", self.dir / "data", "-U", "ostiar",
                         "--auth=scram-sha-256", f"--pwfile={password_file}", "--no-sync",
                         "--locale=C.UTF-8"])
        password_file.unlink()
        self._as_server([self.bin / "pg_ctl", "-D", self.dir / "data", "-w", "-t", "30",
                         "-l", self.dir / "log", "-o",
                         f"-k {self.dir} -c listen_addresses='' -c fsync=off", "start"])

    def _as_server(self, args: list) -> None:
        subprocess.run(["runuser", "-u", self.user, "--", *map(str, args)], check=True,
                       cwd=self.dir, capture_output=True, timeout=COMMAND_TIMEOUT)

    def url(self, database: str = "postgres", password: str | None = None) -> str:
        secret = self.password if password is None else password
        return (f"postgresql://ostiar:{quote(secret, safe='')}@/{database}"
                f"?host={quote(str(self.dir), safe='/')}")

    def sql(self, text: str, database: str = "postgres") -> str:
        """Runs statements with psql; the last one's rows, unaligned, one a line."""
        done = subprocess.run(
            [self.bin / "psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
             "-h", str(self.dir), "-U", "ostiar", "-d", database],
            input=text.encode(), capture_output=True, timeout=COMMAND_TIMEOUT,
            env={**os.environ, "PGPASSWORD": self.password}, check=False)
        assert done.returncode == 0, done.stderr.decode(errors="replace")
        return done.stdout.decode()

    def stop(self) -> None:
        try:
            self._as_server([self.bin / "pg_ctl", "-D", self.dir / "data", "-m", "immediate",
                             "-w", "stop"])
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


def _user_exists(name: str) -> bool:
    try:
        pwd.getpwnam(name)
    except KeyError:
        return False
    return True
