"""The shipped webhook example, packaging/examples/ostiar-ntfy, run as ostiar runs a webhook
command: one JSON document on standard input. A stand-in curl first on PATH records what it would
post, and answers with the exit status a test gives it."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

EXAMPLE = Path(__file__).resolve().parents[2] / "packaging" / "examples" / "ostiar-ntfy"

FAKE_CURL = """#!/bin/sh
printf '%s\\n' "$@" > "$RECORD/args"
cat > "$RECORD/body"
exit "${CURL_STATUS:-0}"
"""


def document(told: str, state: str, subject: str) -> str:
    change = {"state": state, "at": "2026-03-05T10:02:11Z", "last_heartbeat": None}
    dcu = {"id": "door-3", "told": told, "state": state, "flapping": False, "changes": 1,
           "first": change, "last": change, "earlier": [], "earlier_left_out": 0}
    return json.dumps({"host": "gate", "kind": "change", "sent_at": "2026-03-05T10:02:12Z",
                       "subject": subject, "text": subject, "dcus": [dcu]})


def post(tmp_path: Path, text: str, status: int = 0) -> subprocess.CompletedProcess:
    if shutil.which("jq") is None:
        pytest.skip("jq is not installed (scripts/deps installs it)")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    curl = bin_dir / "curl"
    curl.write_text(FAKE_CURL)
    curl.chmod(0o755)
    env = {**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}", "RECORD": str(tmp_path),
           "CURL_STATUS": str(status)}
    return subprocess.run([EXAMPLE, "https://ntfy.example.org/doors"], input=text, env=env,
                          capture_output=True, text=True, timeout=30)


@pytest.mark.parametrize(
    ("told", "state", "subject", "priority", "tags"),
    [
        ("down", "DOWN", "ACU door-3 is DOWN", "high", "rotating_light"),
        ("down_and_up_again", "UP", "1 DCU DOWN and UP again", "default", "door"),
        ("still_down", "DOWN", "DCU door-3 is still DOWN after 1 d", "default", "rotating_light"),
    ],
)
def test_each_notification_is_posted_with_its_title_and_priority(
    tmp_path: Path, told: str, state: str, subject: str, priority: str, tags: str
) -> None:
    result = post(tmp_path, document(told, state, subject))
    assert result.returncode == 0, result.stderr
    args = (tmp_path / "args").read_text().splitlines()
    assert args[-1] == "https://ntfy.example.org/doors"
    assert f"Title: {subject}" in args and f"Priority: {priority}" in args, args
    assert f"Tags: {tags}" in args and "--fail" in args, args
    assert (tmp_path / "body").read_text() == f"{subject}\n\n(gate)\n"


def test_a_refused_post_fails_the_command_so_that_ostiar_retries(tmp_path: Path) -> None:
    result = post(tmp_path, document("down", "DOWN", "ACU door-3 is DOWN"), status=22)
    assert result.returncode == 22
