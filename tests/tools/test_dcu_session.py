"""ostiar-dcu --session: the simulator keeps its TLS session between runs, as a DCU keeps it
between reconnects, and resumes it where the service issues tickets."""

from __future__ import annotations

import shutil
import tempfile
from pathlib import Path

import pytest

from dcu_fixtures import _write, dcu_bin, dcu_service  # noqa: F401 (puts blackbox/ on the path)
from config_file import Dcu  # noqa: E402
from pki import Pki  # noqa: E402
from service_runner import Workspace  # noqa: E402

RESUMED = ", session resumed"


@pytest.fixture(scope="module")
def resuming_service(ostiar_bin: Path):
    """A service with [tls] resume_sessions, and door-1's files."""
    pki = Pki()
    root = Path(tempfile.mkdtemp(prefix="ostiar-dcs-"))
    workspace = Workspace(root, pki, ostiar_bin)
    try:
        workspace.write_config(dcus=[Dcu("door-1")], resume_sessions=True)
        _write(root / "clients" / "door-1", pki.dcu("door-1"))
        (root / "clients" / "ca.crt").write_bytes(pki.ca.cert_pem)
        service = workspace.start_ready()
        yield workspace, root / "clients"
        assert service.is_running(), f"the service ended; stderr: {service.stderr!r}"
    finally:
        workspace.close()
        shutil.rmtree(root, ignore_errors=True)


def heartbeat(run, dcu_bin, server: str, files: Path, session: Path, flag: str):  # noqa: F811
    return run([dcu_bin, "--server", server, "--ca", str(files / "ca.crt"),
                "--cert", str(files / "door-1" / "cert.pem"),
                "--key", str(files / "door-1" / "key.pem"), flag, "--session", str(session),
                "heartbeat"], timeout=60)


def connection_line(out: str) -> str:
    return next(line for line in out.splitlines() if line.startswith("connection: "))


@pytest.mark.parametrize("flag", ["--http1", "--http2"])
@pytest.mark.parametrize("kept", [None, b"", b"not a session\n"])
def test_the_second_run_resumes_the_session_the_first_kept(
    run, dcu_bin, resuming_service, tmp_path, kept, flag  # noqa: F811
):
    workspace, files = resuming_service
    server = f"127.0.0.1:{workspace.port}"
    session = tmp_path / "session.pem"
    if kept is not None:
        session.write_bytes(kept)  # a file that holds no session is no error

    first = heartbeat(run, dcu_bin, server, files, session, flag)
    assert first.returncode == 0, first.describe()
    assert RESUMED not in connection_line(first.stdout), first.stdout
    assert session.read_text().startswith("-----BEGIN SSL SESSION PARAMETERS-----")
    # The session's master secret resumes as the door without its key: for its owner only.
    assert session.stat().st_mode & 0o077 == 0, oct(session.stat().st_mode)

    second = heartbeat(run, dcu_bin, server, files, session, flag)
    assert second.returncode == 0, second.describe()
    assert connection_line(second.stdout).endswith(RESUMED), second.stdout


def test_a_service_without_resumption_makes_full_handshakes(
    run, dcu_bin, dcu_service, tmp_path  # noqa: F811
):
    session = tmp_path / "session.pem"
    for _ in range(2):
        result = run([dcu_bin, *dcu_service.args("door-1", "--session", str(session)),
                      "heartbeat"], timeout=60)
        assert result.returncode == 0, result.describe()
        assert RESUMED not in connection_line(result.stdout), result.stdout
