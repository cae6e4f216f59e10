"""The service's own options answer and exit without starting: run in an empty directory with no
system log, a start would fail (no configuration, no log socket) instead of exiting 0."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

from conftest import run_command, tool_from_env

PROJECT = Path(__file__).resolve().parents[2] / "CMakeLists.txt"


def _project_version() -> str:
    match = re.search(r"^project\(ostiar VERSION (\S+)", PROJECT.read_text(), re.MULTILINE)
    assert match, "no project version in CMakeLists.txt"
    return match.group(1)


@pytest.mark.parametrize("args, expected", [
    (["--version"], None),
    (["--help"], "usage: ostiar [--version | --help]\n"),
    # Other arguments stay ignored: the option still answers.
    (["--unknown", "--version"], None),
])
def test_option_answers_without_starting(args: list[str], expected: str | None,
                                         workdir: Path) -> None:
    result = run_command([tool_from_env("OSTIAR_BIN"), *args], cwd=workdir, env={})
    assert result.returncode == 0, result.describe()
    assert result.stderr == ""
    if expected is None:
        assert result.stdout == f"ostiar {_project_version()}\n"
    else:
        assert result.stdout.startswith(expected)
        assert "--version" in result.stdout and "--help" in result.stdout
    assert list(workdir.iterdir()) == []


def test_other_arguments_still_start_the_service(workdir: Path) -> None:
    # Without a configuration the start fails: the argument did not stop it from trying.
    result = run_command([tool_from_env("OSTIAR_BIN"), "--verbose"], cwd=workdir, env={})
    assert result.returncode != 0
    assert result.stdout == ""
