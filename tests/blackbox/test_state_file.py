"""The state file of [state]: a restart keeps each DCU's state and what was mailed, a file that
cannot be taken is logged and ignored, and timed maintenance, set through the status socket,
keeps a door's changes out of the mails until it ends by itself."""

from __future__ import annotations

import datetime
import json
import os
import re
import signal
import subprocess
import time
from pathlib import Path

import status_socket as status
from https_client import Served, heartbeat, wait_serving
from service_runner import SERVICE_UTC_OFFSET, Workspace


def state_path(ws: Workspace) -> Path:
    return ws.work_dir / "state"


def start(ws: Workspace, **config) -> Served:
    """Starts the service with the state file and the status socket."""
    text = ws.write_config(status_socket=str(ws.root / "status.sock"), **config)
    ws.write_config_bytes((text + "\n[state]\nfile = 'state'\n").encode())
    service = ws.start_ready()
    wait_serving(ws, service)
    return Served(ws, service)


def stop(served: Served) -> None:
    served.service.send(signal.SIGTERM)
    assert served.service.wait_exit(timeout=40) == 0


def read_state(ws: Workspace) -> dict:
    return json.loads(state_path(ws).read_text())


def subjects(ws: Workspace) -> list[str]:
    return [call.args[1] for call in ws.mail.calls()]


def utc_text(moment: datetime.datetime) -> str:
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def test_a_restart_keeps_a_door_down_and_mails_nothing_already_told(ws: Workspace) -> None:
    served = start(ws, dcus=["door-1", "door-17"])
    heartbeat(served, "door-1")
    heartbeat(served, "door-17")
    ws.mail.wait_for_calls(2, timeout=10)
    stop(served)
    saved = read_state(ws)
    assert [(dcu["id"], dcu["state"], dcu["told"]) for dcu in saved["dcus"]] == [
        ("door-1", "Up", True), ("door-17", "Up", True)]
    # door-17 went down and was mailed before this stop: what the watchdog would have left.
    down_at = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) \
        - datetime.timedelta(minutes=42)
    saved["dcus"][1].update(state="Down", last_change={"kind": "DOWN", "at": utc_text(down_at)})
    state_path(ws).write_text(json.dumps(saved))

    served = start(ws, dcus=["door-1", "door-17", "door-new"], startup_seconds=1)
    ws.log.wait_for(r"^State file state read: 2 DCUs restored, 0 no longer configured$",
                    timeout=10)
    assert status.states(ws.root / "status.sock") == {
        "door-1": "Up", "door-17": "Down", "door-new": "NotSeen"}
    heartbeat(served, "door-1")  # Up before the restart: nothing to tell
    since = (down_at + SERVICE_UTC_OFFSET).strftime("%H:%M")
    calls = ws.mail.wait_for_calls(3, timeout=10)
    assert calls[2].args[1] == (
        "ostiar started: 1 of 3 DCUs up; not seen: door-new; "
        f"down since before the restart: door-17 (since {since})")
    heartbeat(served, "door-17")
    calls = ws.mail.wait_for_calls(4, timeout=10)
    assert calls[3].args[1] == "DCU door-17 is UP"
    assert len(ws.mail.calls()) == 4
    stop(served)
    assert [dcu["state"] for dcu in read_state(ws)["dcus"]] == ["Up", "Up", "NotSeen"]


def test_a_door_whose_mail_was_not_sent_is_told_after_the_restart(ws: Workspace) -> None:
    ws.mail.set_exit_statuses(["HANG"])
    served = start(ws, dcus=["door-1"])
    heartbeat(served, "door-1")
    ws.mail.wait_for_calls(1, timeout=10)
    served.service.send(signal.SIGINT)  # at once: the mail in flight is not waited for
    assert served.service.wait_exit(timeout=40) == 0
    assert [(dcu["state"], dcu["told"]) for dcu in read_state(ws)["dcus"]] == [("Up", False)]

    ws.mail.set_exit_statuses([0, 0])
    served = start(ws, dcus=["door-1"])
    # Back as NotSeen, with its last heartbeat: the next one tells it again.
    assert status.states(ws.root / "status.sock") == {"door-1": "NotSeen"}
    assert status.dcus(ws.root / "status.sock")[0]["last_seen"] is not None
    heartbeat(served, "door-1")
    assert ws.mail.wait_for_calls(2, timeout=10)[1].args[1] == "DCU door-1 is UP"


def test_a_file_that_cannot_be_taken_is_logged_and_ignored(ws: Workspace) -> None:
    cases = [
        (b'{"format":"ostiar-state","version":1,"host":"gate","dcus":[{"id":"door-1",',
         r"^State file state ignored \(not a whole JSON document \(incomplete JSON\)\): "
         r"starting without a saved state$"),
        (b"\x00\x01garbage", r"^State file state ignored \(not a whole JSON document "),
        (b'{"format":"ostiar-state","version":9}',
         r"^State file state ignored \(a format version other than 1, the one read here\)"),
        (b'{"format":"ostiar-state","version":1,"host":"elsewhere","dcus":[]}',
         r"^State file state ignored \(written on host elsewhere, not on this one "),
    ]
    for run, (content, line) in enumerate(cases, start=1):
        state_path(ws).write_bytes(content)
        served = start(ws)
        said = ws.log.wait_for(r"^State file ", timeout=10, count=run)[-1]
        assert re.search(line, said.message), said
        # Severity 4: a warning, never an error that would page someone.
        assert said.pri & 7 == 4, said
        assert status.states(ws.root / "status.sock") == {"door-1": "NotSeen",
                                                          "door-2": "NotSeen"}
        stop(served)
        # The stop writes a whole file in its place.
        assert read_state(ws)["format"] == "ostiar-state"


def test_no_file_yet_is_the_first_start(ws: Workspace) -> None:
    served = start(ws)
    ws.log.wait_for(r"^State file state not found: starting without a saved state$", timeout=10)
    heartbeat(served, "door-1")
    # Written within a few seconds of a change, while the service runs.
    deadline = time.monotonic() + 15
    while not state_path(ws).exists() or read_state(ws)["dcus"][0]["state"] != "Up":
        assert time.monotonic() < deadline, "no state file written"
        time.sleep(0.5)
    assert not (ws.work_dir / "state.new").exists()


def maintenance(ws: Workspace, status_bin: Path, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [str(status_bin), "--socket", str(ws.root / "status.sock"), "maintenance", *args],
        capture_output=True, text=True, timeout=30, env={**os.environ, "TZ": "UTC0"})


def local_until(seconds: float) -> str:
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds)
    return moment.strftime("%Y-%m-%d %H:%M:%S")


def test_maintenance_keeps_changes_out_of_the_mails_until_it_ends(
        ws: Workspace, status_bin: Path) -> None:
    served = start(ws)
    long = maintenance(ws, status_bin, "door-1", "--until", local_until(3600))
    assert long.returncode == 0, long
    assert long.stdout.startswith("DCU door-1 in maintenance until "), long
    short = maintenance(ws, status_bin, "door-2", "--until", local_until(3))
    assert short.returncode == 0, short
    ws.log.wait_for(r"^DCU door-2 in maintenance until ", timeout=10)
    heartbeat(served, "door-1")
    ws.log.wait_for(r"^DCU door-1 is UP$", timeout=10)
    time.sleep(4)  # door-2's maintenance ends by itself
    heartbeat(served, "door-2")
    assert ws.mail.wait_for_calls(1, timeout=10)[0].args[1] == "DCU door-2 is UP"
    samples = status.metrics(ws.root / "status.sock")
    assert status.sample(samples, "ostiar_changes_not_mailed_total", reason="maintenance") == 1
    check = subprocess.run([str(status_bin), "--socket", str(ws.root / "status.sock"), "--check"],
                           capture_output=True, text=True, timeout=30)
    assert (check.returncode, check.stdout.split(" | ")[0]) == (
        0, "OK - 1 DCU up; 1 in maintenance: door-1"), check
    unknown = maintenance(ws, status_bin, "door-9", "--end")
    assert (unknown.returncode, unknown.stderr) == (
        1, "ostiar-status: DCU door-9 is not configured\n"), unknown
    # Kept across a restart, and ended by hand.
    stop(served)
    assert read_state(ws)["dcus"][0]["maintenance_until"] is not None
    start(ws)
    assert "maintenance_until" in status.dcus(ws.root / "status.sock")[0]
    ended = maintenance(ws, status_bin, "door-1", "--end")
    assert (ended.returncode, ended.stdout) == (0, "DCU door-1 out of maintenance\n"), ended
    assert "maintenance_until" not in status.dcus(ws.root / "status.sock")[0]


def test_the_status_socket_takes_no_other_write(ws: Workspace) -> None:
    start(ws)
    path = ws.root / "status.sock"
    refused = status.get(path, "/dcus", method="POST")
    assert (refused.status, refused.headers.get("allow")) == (405, "GET")
    read = status.get(path, "/maintenance?dcu=door-1&end")
    assert (read.status, read.headers.get("allow")) == (405, "POST")
