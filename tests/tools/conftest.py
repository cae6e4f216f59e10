"""Shared fixtures for the tests of the operator tools.

Each tool is named by an environment variable (ctest sets them all, pointing into the source tree
or the build tree). A test whose tool is not named is skipped with the reason; a tool that is
named but not there is an error, since then the build or the test set-up is wrong.
"""

from __future__ import annotations

import os
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Sequence

import pytest

# Long enough for RSA key generation on a busy machine; bounded so a hung tool fails the test.
COMMAND_TIMEOUT = 120.0


@dataclass(frozen=True)
class Result:
    """What a finished command did."""

    args: list[str]
    returncode: int
    stdout: str
    stderr: str

    def describe(self) -> str:
        return (
            f"command {self.args!r} exited {self.returncode}\n"
            f"stdout:\n{self.stdout}\nstderr:\n{self.stderr}"
        )


def run_command(
    args: Sequence[str | os.PathLike],
    *,
    cwd: Path | None = None,
    env: dict[str, str] | None = None,
    extra_env: dict[str, str] | None = None,
    stdin: str | None = None,
    timeout: float = COMMAND_TIMEOUT,
) -> Result:
    """Runs a command to its end and captures its output as text (invalid UTF-8 replaced).

    env replaces the environment; extra_env adds to it (to the current one when env is None)."""
    full_env = dict(os.environ if env is None else env)
    full_env.update(extra_env or {})
    argv = [os.fspath(a) for a in args]
    proc = subprocess.run(
        argv,
        cwd=cwd,
        env=full_env,
        input=None if stdin is None else stdin.encode(),
        stdin=subprocess.DEVNULL if stdin is None else None,
        capture_output=True,
        timeout=timeout,
        check=False,
    )
    return Result(
        argv,
        proc.returncode,
        proc.stdout.decode("utf-8", errors="replace"),
        proc.stderr.decode("utf-8", errors="replace"),
    )


def tool_from_env(variable: str) -> Path:
    """The executable named by an environment variable; skips the test when it is not set."""
    value = os.environ.get(variable)
    if not value:
        pytest.skip(f"{variable} is not set (ctest sets it)")
    path = Path(value).resolve()
    assert path.is_file() and os.access(path, os.X_OK), f"{variable} is not an executable: {path}"
    return path


@pytest.fixture(scope="session")
def run() -> Callable[..., Result]:
    """run(args, cwd=..., env=..., extra_env=..., stdin=..., timeout=...) -> Result."""
    return run_command


@pytest.fixture(scope="session")
def env_tool() -> Callable[[str], Path]:
    """env_tool("OSTIAR_PKI") -> the tool's path, or the test is skipped."""
    return tool_from_env


@pytest.fixture
def workdir(tmp_path: Path) -> Path:
    """An empty directory of the test's own for the tool to work in."""
    path = tmp_path / "work"
    path.mkdir()
    return path


@pytest.fixture(scope="session")
def ostiar_bin() -> Path:
    """The service binary, for tests that run it; they need root, as the black-box tests do, for
    the private mount namespace that gives the service a system log of the test's own."""
    if os.geteuid() != 0:
        pytest.skip("the service needs root for a private mount namespace (CI runs as root)")
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        pytest.skip("unshare and mount are needed (packages util-linux and mount)")
    return tool_from_env("OSTIAR_BIN")
