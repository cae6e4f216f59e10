"""Runs the built service the way the black-box tests do (their PKI, configuration and private
system log), for the small benchmarks of one behaviour. Needs root, as those tests do."""

from __future__ import annotations

import contextlib
import os
import shutil
import sys
import tempfile
from pathlib import Path
from typing import Iterator

BENCH_DIR = Path(__file__).resolve().parent
REPO_ROOT = BENCH_DIR.parent
sys.path.insert(0, str(REPO_ROOT / "tests" / "blackbox"))

from https_client import Served, serve  # noqa: E402
from pki import Pki  # noqa: E402
from service_runner import Workspace  # noqa: E402


def service_binary(argument: str | None) -> Path:
    """The binary named on the command line, else $OSTIAR_BIN, else the build's."""
    build = os.environ.get("OSTIAR_BUILD_DIR", "build")
    path = Path(argument or os.environ.get("OSTIAR_BIN") or REPO_ROOT / build / "src" / "ostiar")
    if not (path.is_file() and os.access(path, os.X_OK)):
        raise SystemExit(f"not an executable: {path}")
    return path.resolve()


@contextlib.contextmanager
def running_service(binary: Path, **config) -> Iterator[Served]:
    if os.geteuid() != 0:
        raise SystemExit("runs the service in a private mount namespace: run as root")
    root = Path(tempfile.mkdtemp(prefix="ostiar-bench-"))
    workspace = Workspace(root, Pki(), binary)
    try:
        yield serve(workspace, **config)
    finally:
        workspace.close()
        shutil.rmtree(root, ignore_errors=True)
