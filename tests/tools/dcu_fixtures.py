"""Fixtures for the tests of ostiar-dcu: the real service, started as the black-box tests start
it, configured with a few DCUs, and the client certificates that the simulator presents.

door-1 and door-2 connect from 127.0.0.1; sim-1 has a certificate for 127.0.0.2 (any 127.x
address reaches the loopback interface), for --source cn. unknown-9 is
identified but not configured, and rogue-1 is issued by an unrelated CA.
"""

from __future__ import annotations

import shutil
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "blackbox"))
from config_file import Dcu  # noqa: E402
from pki import Issued, Pki  # noqa: E402
from service_runner import ServiceProcess, Workspace  # noqa: E402

SIMULATED = {"sim-1": "127.0.0.2"}
DOOR_TIMEOUTS = {"door-1": 5, "door-2": 10}  # door-1 has none of its own: the global 5
GRANTED = ("04A1B2C3D4E5F6", "DEADBEEF")


@dataclass
class Identity:
    cert: Path
    key: Path


@dataclass
class DcuService:
    workspace: Workspace
    service: ServiceProcess
    files: Path  # certificates and keys of the clients
    ca: Path  # the installation's CA, which issued the server's certificate
    other_ca: Path

    @property
    def server(self) -> str:
        return f"127.0.0.1:{self.workspace.port}"

    def identity(self, name: str) -> Identity:
        return Identity(self.files / name / "cert.pem", self.files / name / "key.pem")

    def args(self, name: str, *more: str, ca: Path | None = None) -> list[str]:
        """Connection options for the DCU `name` (a directory under files), then `more`."""
        ident = self.identity(name)
        return ["--server", self.server, "--ca", str(ca or self.ca), "--cert", str(ident.cert),
                "--key", str(ident.key), *more]


def _write(directory: Path, issued: Issued) -> None:
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "cert.pem").write_bytes(issued.cert_pem)
    (directory / "key.pem").write_bytes(issued.key_pem)
    (directory / "key.pem").chmod(0o600)


@pytest.fixture(scope="session")
def dcu_bin(env_tool: Callable[[str], Path]) -> Path:
    return env_tool("OSTIAR_DCU_BIN")


@pytest.fixture(scope="module")
def dcu_service(ostiar_bin: Path, dcu_bin: Path):
    """One running service for the tests of a module; it must survive all of them."""
    pki = Pki()
    # Short names keep the log socket's path inside the limit of sun_path.
    root = Path(tempfile.mkdtemp(prefix="ostiar-dcu-"))
    workspace = Workspace(root, pki, ostiar_bin)
    try:
        workspace.write_config(
            dcus=[Dcu("door-1"), Dcu("door-2", door_timeout=DOOR_TIMEOUTS["door-2"])]
            + [Dcu(name) for name in SIMULATED],
            door_timeout=DOOR_TIMEOUTS["door-1"],
            granted=list(GRANTED),
        )
        files = root / "clients"
        for name in ("door-1", "door-2", "unknown-9"):
            _write(files / name, pki.dcu(name))
        _write(files / "rogue-1", pki.dcu("door-1", ca=pki.other_ca))
        for name, ip in SIMULATED.items():
            _write(files / "sims" / name, pki.dcu(name, ip))
        (files / "ca.crt").write_bytes(pki.ca.cert_pem)
        (files / "other-ca.crt").write_bytes(pki.other_ca.cert_pem)
        service = workspace.start_ready()
        yield DcuService(workspace, service, files, files / "ca.crt", files / "other-ca.crt")
        assert service.is_running(), f"the service ended; stderr: {service.stderr!r}"
    finally:
        workspace.close()
        shutil.rmtree(root, ignore_errors=True)
