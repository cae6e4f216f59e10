"""Notification mails under the rules of [global.notification]: the start-up settle and grouping,
flapping, retries of a refused mail, DCUs with notifications off, and the stop that sends what
is still waiting instead of dropping it."""

from __future__ import annotations

import datetime
import os
import re
import signal
import subprocess
import time

import pytest

import status_socket as status
from config_file import Dcu
from https_client import Served, heartbeat, serve, wait_serving
from service_runner import SERVICE_UTC_OFFSET, Workspace

NOT_SENT = r"^\d+ notifications not sent: "


def subjects(ws: Workspace) -> list[str]:
    return [call.args[1] for call in ws.mail.calls()]


def stop(served: Served, sig: signal.Signals = signal.SIGTERM) -> None:
    served.service.send(sig)
    assert served.service.wait_exit(timeout=40) == 0


def test_a_graceful_stop_sends_every_queued_mail_before_it_exits(ws: Workspace) -> None:
    ids = [f"door-{n}" for n in range(1, 5)]
    ws.mail.set_exit_statuses(["SLOW"] * len(ids))  # a second each: they queue up
    served = serve(ws, dcus=ids)
    for dcu_id in ids:
        heartbeat(served, dcu_id)
    ws.log.wait_for(r"^DCU door-4 is UP$", timeout=10)
    stop(served)
    assert sorted(subjects(ws)) == [f"DCU {dcu_id} is UP" for dcu_id in ids]
    ws.log.wait_for(r"^SIGTERM received, stopping$", timeout=10)
    assert ws.log.matching(NOT_SENT) == []


def test_an_immediate_stop_names_what_it_could_not_send(ws: Workspace) -> None:
    ws.mail.set_exit_statuses(["HANG"])
    served = serve(ws, dcus=["door-1", "door-2"])
    heartbeat(served, "door-1")
    ws.mail.wait_for_calls(1, timeout=10)
    heartbeat(served, "door-2")
    ws.log.wait_for(r"^DCU door-2 is UP$", timeout=10)
    stop(served, signal.SIGINT)
    lines = ws.log.wait_for(NOT_SENT, timeout=10)
    assert [line.message for line in lines] == ["2 notifications not sent: door-1, door-2"]


def test_a_window_still_open_at_a_graceful_stop_is_sent(ws: Workspace) -> None:
    served = serve(ws, dcus=["door-1", "door-2"], group_seconds=3600)
    heartbeat(served, "door-1")
    heartbeat(served, "door-2")
    ws.log.wait_for(r"^DCU door-2 is UP$", timeout=10)
    assert ws.mail.calls() == []
    stop(served)
    calls = ws.mail.calls()
    assert [call.args[1] for call in calls] == ["2 DCUs UP"]
    assert calls[0].stdin.startswith("door-1: UP ")
    assert "\ndoor-2: UP " in calls[0].stdin


def test_a_start_with_many_dcus_gives_one_summary_mail(ws: Workspace) -> None:
    ids = [f"door-{n}" for n in range(1, 53)]
    coming = ids[:50]
    for dcu_id in coming:  # the certificates first: making them takes longer than the settle
        ws.pki.client(f"{dcu_id}@127.0.0.1")
    served = serve(ws, dcus=ids, startup_seconds=20, group_seconds=5)
    for dcu_id in coming:
        heartbeat(served, dcu_id)
    ws.log.wait_for(r"^DCU door-\d+ is UP$", timeout=10, count=50)  # the log keeps every change
    calls = ws.mail.wait_for_calls(1, timeout=40)
    summary = "ostiar started: 50 of 52 DCUs up; not seen: door-51, door-52"
    assert [call.args[1] for call in calls] == [summary]
    assert calls[0].stdin.startswith(summary + "\n\nSeen by: ")
    stop(served)  # anything else that was waiting would be sent now
    assert subjects(ws) == [summary]


def test_a_dcu_with_notifications_off_is_logged_but_never_mailed(ws: Workspace) -> None:
    served = serve(ws, dcus=[Dcu("door-1"), Dcu("door-2", notify=False)])
    heartbeat(served, "door-2")
    heartbeat(served, "door-1")
    ws.log.wait_for(r"^DCU door-2 is UP$", timeout=10)
    ws.mail.wait_for_calls(1, timeout=10)
    stop(served)
    assert subjects(ws) == ["DCU door-1 is UP"]


def test_the_status_shows_notifications_off_and_the_check_leaves_those_dcus_out(
    ws: Workspace,
) -> None:
    status_bin = os.environ.get("OSTIAR_STATUS_BIN")
    if not status_bin:
        pytest.skip("OSTIAR_STATUS_BIN is not set (ctest sets it)")
    path = ws.root / "status.sock"
    served = serve(
        ws, dcus=[Dcu("door-1"), Dcu("door-2", notify=False)], status_socket=str(path)
    )
    heartbeat(served, "door-1")
    entries = {entry["id"]: entry for entry in status.dcus(path)}
    assert "notify" not in entries["door-1"] and "flapping" not in entries["door-1"]
    assert entries["door-2"]["notify"] is False
    check = subprocess.run(
        [status_bin, "--socket", str(path), "--check"], capture_output=True, text=True, timeout=30
    )
    assert (check.returncode, check.stdout) == (
        0, "OK - 1 DCU up | up=1;;;0;1 down=0;;0;0;1 notseen=0;;;0;1 notup=0;0;;0;1\n"), check
    table = subprocess.run(
        [status_bin, "--socket", str(path)], capture_output=True, text=True, timeout=30
    )
    assert table.returncode == 0, table
    assert table.stdout.splitlines()[2].split()[:3] == ["door-2", "NotSeen,", "notify"]
    metrics = status.metrics(path)
    assert status.sample(metrics, "ostiar_notifications_waiting") in (0, 1)
    heartbeat(served, "door-2")
    ws.log.wait_for(r"^DCU door-2 is UP$", timeout=10)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        metrics = status.metrics(path)
        if status.sample(metrics, "ostiar_changes_not_mailed_total", reason="notify_off") == 1:
            break
        time.sleep(0.05)
    assert status.sample(metrics, "ostiar_changes_not_mailed_total", reason="notify_off") == 1


def test_a_refusing_mail_command_gets_every_notification_once_it_works(ws: Workspace) -> None:
    ws.mail.set_exit_statuses([1, 1, 1, 1])
    served = serve(ws, dcus=["door-1", "door-2"], retry_seconds=1)
    heartbeat(served, "door-1")
    heartbeat(served, "door-2")
    # Each is tried as it comes; then both as one mail 1 s, 3 s and 8 s after the first failure:
    # the first four runs fail, the fifth works.
    calls = ws.mail.wait_for_calls(5, timeout=30)
    assert [call.args[1] for call in calls[:2]] == ["DCU door-1 is UP", "DCU door-2 is UP"]
    assert [call.args[1] for call in calls[2:]] == ["2 DCUs UP"] * 3
    assert calls[4].stdin.startswith("door-1: UP ") and "\ndoor-2: UP " in calls[4].stdin
    failed = ws.log.wait_for(
        r"^Cannot send email through 'mail' utility, return value: Some\(1\)$", timeout=10, count=4
    )
    assert len(failed) == 4
    stop(served)
    assert len(ws.mail.calls()) == 5


def test_changes_that_waited_behind_a_slow_mail_go_out_as_one_mail(ws: Workspace) -> None:
    ids = [f"door-{n}" for n in range(1, 5)]
    ws.mail.set_exit_statuses(["SLEEP 12"])  # the first run takes 12 s, the next are quick
    served = serve(ws, dcus=ids)
    for dcu_id in ids:
        heartbeat(served, dcu_id)
    ws.log.wait_for(r"^DCU door-4 is UP$", timeout=10)
    calls = ws.mail.wait_for_calls(2, timeout=30)
    # Past 10 s of waiting, what waits goes as one mail, with the time of each change.
    assert [call.args[1] for call in calls] == ["DCU door-1 is UP", "3 DCUs UP"]
    lines = calls[1].stdin.splitlines()
    assert [line.split(":")[0] for line in lines] == ids[1:]
    assert all(re.fullmatch(r"door-\d: UP \d\d:\d\d:\d\d", line) for line in lines), lines
    stop(served)
    assert len(ws.mail.calls()) == 2


def _both_downs_tried(told: list[str]) -> bool:
    # Each DOWN went with its DCU's held UP, alone or with the other's in a retry.
    return "2 DCUs UP and DOWN again" in told or told.count("1 DCU UP and DOWN again") >= 2


@pytest.mark.slow
def test_mails_held_through_an_mta_outage_arrive_as_one_mail_of_the_current_state(
    ws: Workspace,
) -> None:
    # A heartbeat timeout of 0: the first watchdog scan (within 30 s) takes both DCUs down.
    ws.mail.set_exit_statuses([1] * 1000)  # the MTA is down
    served = serve(ws, dcus=["door-1", "door-2"], heartbeat_timeout=0, retry_seconds=1)
    heartbeat(served, "door-1")
    heartbeat(served, "door-2")
    ws.log.wait_for(r"^ACU door-1 is DOWN$", timeout=45)
    ws.log.wait_for(r"^ACU door-2 is DOWN$", timeout=10)
    # Once the DOWNs have been tried (and refused), every run so far has read its refusal.
    deadline = time.monotonic() + 10
    while not _both_downs_tried(subjects(ws)):
        assert time.monotonic() < deadline, subjects(ws)
        time.sleep(0.05)
    held = len(ws.mail.calls())
    ws.mail.set_exit_statuses([1] * held)  # the MTA is back: the next run works
    # door-1 comes back: its mail carries what is held of door-1, and door-2's held mail follows
    # at once, since `mail` works again. Each tells its DCU as it is now.
    heartbeat(served, "door-1")
    ws.log.wait_for(r"^DCU door-1 is UP$", timeout=10, count=2)
    calls = ws.mail.wait_for_calls(held + 2, timeout=10)
    first, second = calls[held], calls[held + 1]
    assert first.args[1] == "1 DCU DOWN and UP again", first.args
    assert re.fullmatch(
        r"door-1: UP \d\d:\d\d:\d\d, UP \d\d:\d\d:\d\d \(3 changes\)", first.stdin.splitlines()[0]
    ), first.stdin
    assert second.args[1] == "1 DCU UP and DOWN again", second.args
    assert re.fullmatch(
        r"door-2: UP \d\d:\d\d:\d\d, DOWN \d\d:\d\d:\d\d", second.stdin.splitlines()[0]
    ), second.stdin
    stop(served)
    # Nothing older follows; only a later scan could have told door-1 DOWN again.
    later = [call.args[1] for call in ws.mail.calls()[held + 2:]]
    assert set(later) <= {"ACU door-1 is DOWN"}, later


@pytest.mark.slow
def test_the_daily_summary_comes_at_its_local_time_and_tells_what_is_wrong(
    ws: Workspace,
) -> None:
    # The service's clock is SERVICE_TZ's; its next whole minute, with room for the start.
    local = datetime.datetime.now(datetime.timezone.utc) + SERVICE_UTC_OFFSET
    at = (local + datetime.timedelta(minutes=2 if local.second > 45 else 1)).strftime("%H:%M")
    text = ws.write_config(dcus=["door-1", "door-2"])
    table = "[global.notification]\n"
    ws.write_config_bytes(text.replace(table, f"{table}summary_at = '{at}'\n", 1).encode())
    service = ws.start_ready()
    wait_serving(ws, service)
    served = Served(ws, service)
    heartbeat(served, "door-1")
    calls = ws.mail.wait_for_calls(2, timeout=150)
    assert [call.args[1] for call in calls] == [
        "DCU door-1 is UP", "ostiar daily summary: 1 never seen"]
    assert calls[1].stdin.splitlines()[2] == "Never seen: door-2", calls[1].stdin
    stop(served)
    assert len(ws.mail.calls()) == 2


@pytest.mark.slow
def test_a_flapping_dcu_gets_the_flapping_mail_and_the_no_longer_flapping_mail(
    ws: Workspace,
) -> None:
    # A heartbeat timeout of 0: each watchdog scan (every 30 s) marks the DCU down, each
    # heartbeat brings it back up.
    served = serve(
        ws, dcus=["door-1"], heartbeat_timeout=0, flap_changes=3, flap_minutes=1
    )
    heartbeat(served, "door-1")  # change 1
    ws.mail.wait_for_calls(1, timeout=10)
    ws.log.wait_for(r"^ACU door-1 is DOWN$", timeout=45)  # change 2, at the first scan
    heartbeat(served, "door-1")  # change 3: flapping
    flapping = "DCU door-1 is flapping (3 changes in 1 minute)"
    ws.log.wait_for("^" + re.escape(flapping) + "$", timeout=10)
    # The next scan marks it down again, unmailed; a minute after that it has kept one state.
    calls = ws.mail.wait_for_calls(4, timeout=130)
    assert [call.args[1] for call in calls] == [
        "DCU door-1 is UP",
        "ACU door-1 is DOWN",
        flapping,
        "DCU door-1 is DOWN again, no longer flapping",
    ]
    ws.log.wait_for(r"^DCU door-1 is DOWN again, no longer flapping$", timeout=10)
    assert len(ws.log.matching(r"^ACU door-1 is DOWN$")) == 2  # the log keeps every change
    stop(served)
    assert len(ws.mail.calls()) == 4
