"""Fixtures for the black-box tests, which run the real service binary named by OSTIAR_BIN.

They need root: the service runs in a private mount namespace where the test's own socket is the
system log (see scripts/run-with-private-syslog). Without root or without OSTIAR_BIN they skip.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import tempfile
from pathlib import Path
from typing import Iterator

import pytest

from https_client import Served, wait_serving
from pki import Pki
from service_runner import Workspace


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", "slow: waits for a watchdog scan (30 s or more)")


def _skip_reason() -> str | None:
    if os.geteuid() != 0:
        return "black-box tests need root for a private mount namespace (CI runs as root)"
    if not os.environ.get("OSTIAR_BIN"):
        return "OSTIAR_BIN is not set (ctest sets it to the built ostiar)"
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        return "unshare and mount are needed (packages util-linux and mount)"
    return None


@pytest.fixture(scope="session")
def ostiar_bin() -> Path:
    reason = _skip_reason()
    if reason:
        pytest.skip(reason)
    binary = Path(os.environ["OSTIAR_BIN"]).resolve()
    assert binary.is_file() and os.access(binary, os.X_OK), f"not an executable: {binary}"
    return binary


@pytest.fixture(scope="session")
def sanitizer_allocator(ostiar_bin: Path) -> bool:
    """Whether the binary under test allocates through a sanitizer's runtime (the sanitizer runs
    build it so), which keeps freed memory in a quarantine of its own instead of glibc's heap."""
    data = ostiar_bin.read_bytes()
    return any(runtime in data for runtime in (b"libasan.so", b"libtsan.so"))


@pytest.fixture(scope="session")
def status_bin() -> Path:
    """The built ostiar-status, named by OSTIAR_STATUS_BIN."""
    value = os.environ.get("OSTIAR_STATUS_BIN")
    if not value:
        pytest.skip("OSTIAR_STATUS_BIN is not set (ctest sets it)")
    return Path(value).resolve()


@pytest.fixture(scope="session")
def pki(ostiar_bin: Path) -> Pki:
    return Pki()


@contextlib.contextmanager
def _workspace(ostiar_bin: Path, pki: Pki) -> Iterator[Workspace]:
    # Short directory names keep the socket path well inside the limit of sun_path.
    root = Path(tempfile.mkdtemp(prefix="ostiar-bb-"))
    workspace = Workspace(root, pki, ostiar_bin)
    workspace.write_config()
    try:
        yield workspace
        assert not workspace.log.malformed, f"malformed log lines: {workspace.log.malformed}"
    finally:
        workspace.close()
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def ws(ostiar_bin: Path, pki: Pki):
    """A workspace with certificate files and a valid configuration already written."""
    with _workspace(ostiar_bin, pki) as workspace:
        yield workspace


@pytest.fixture(scope="module")
def module_ws(ostiar_bin: Path, pki: Pki):
    """Like ws, but shared by the tests of one module, for a service that they all use."""
    with _workspace(ostiar_bin, pki) as workspace:
        yield workspace


@pytest.fixture(scope="module")
def served(request: pytest.FixtureRequest, module_ws: Workspace):
    """One service for all the tests of a module, configured with the module's SERVICE_CONFIG
    overrides if it has them. It must still be running when they are done: no request may bring
    it down."""
    overrides = getattr(request.module, "SERVICE_CONFIG", None)
    if overrides:
        module_ws.write_config(**overrides)
    service = module_ws.start_ready()
    wait_serving(module_ws, service)
    yield Served(module_ws, service)
    assert service.is_running(), f"the service ended; stderr: {service.stderr!r}"
