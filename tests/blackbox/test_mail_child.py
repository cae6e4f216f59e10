"""The `mail` command as the running service starts it: what it inherits from the service, how
long one run may take before the next notification is mailed, and what its complaints leave in
the log."""

from __future__ import annotations

import os
import signal
from pathlib import Path

import pytest

from https_client import heartbeat, serve
from service_runner import Workspace
from syslog_collector import PRI_ERROR

FAILED_NONE = r"^Cannot send email through 'mail' utility, return value: None$"
O_CLOEXEC = 0o2000000


def sockets_without_close_on_exec(pid: int) -> list[str]:
    """The service's sockets that a program it starts would inherit, by descriptor and target."""
    found = []
    for entry in Path(f"/proc/{pid}/fd").iterdir():
        target = os.readlink(entry)
        if not target.startswith("socket:"):
            continue
        info = Path(f"/proc/{pid}/fdinfo/{entry.name}").read_text()
        flags = next(line for line in info.splitlines() if line.startswith("flags:"))
        if not int(flags.split()[1], 8) & O_CLOEXEC:
            found.append(f"{entry.name} {target}")
    return found


def test_mail_inherits_only_the_standard_streams(ws: Workspace) -> None:
    served = serve(ws, dcus=["door-1"])
    # The DCU's connection stays open while the mail for its coming up runs, as does the listener.
    with served.client("door-1@127.0.0.1").http1() as connection:
        assert connection.request("GET", "/heartbeat").status == 200
        calls = ws.mail.wait_for_calls(1, timeout=10)
        assert len(calls) == 1
        assert calls[0].descriptors == [0, 1, 2]
        # Sockets are opened close-on-exec as well, for any other way a program might start.
        assert sockets_without_close_on_exec(served.service.pid) == []
    assert served.service.is_running()


def test_refused_mail_leaves_its_standard_error_in_the_log(ws: Workspace) -> None:
    ws.mail.set_exit_statuses([1])
    ws.mail.set_error_output(b'send-mail: recipient address must contain a domain\n"x"\tz\n')
    served = serve(ws, dcus=["door-1"])
    heartbeat(served, "door-1")

    failed = ws.log.wait_for(
        r"^Cannot send email through 'mail' utility, return value: Some\(1\)$", timeout=10
    )
    said = ws.log.wait_for(r"^mail said: ", timeout=10)
    assert [line.pri for line in failed + said] == [PRI_ERROR, PRI_ERROR]
    assert said[0].message == (
        r'mail said: "send-mail: recipient address must contain a domain\n\"x\"\tz"'
    )
    messages = ws.log.messages()
    assert messages.index(failed[0].message) < messages.index(said[0].message)


@pytest.mark.slow
def test_hanging_mail_is_stopped_and_the_next_notification_is_mailed(ws: Workspace) -> None:
    ws.mail.set_exit_statuses(["HANG"])
    served = serve(ws, dcus=["door-1", "door-2"])
    heartbeat(served, "door-1")
    assert len(ws.mail.wait_for_calls(1, timeout=10)) == 1
    heartbeat(served, "door-2")

    # One run may take a minute; the fake would sleep for two.
    stopped = ws.log.wait_for(FAILED_NONE, timeout=90)
    assert stopped[0].pri == PRI_ERROR
    calls = ws.mail.wait_for_calls(2, timeout=10)
    # door-2 waited a minute behind it: it goes as one mail with door-1's first retry.
    assert [call.args[1] for call in calls] == ["DCU door-1 is UP", "2 DCUs UP"]
    assert calls[1].stdin.startswith("door-1: UP ") and "\ndoor-2: UP " in calls[1].stdin
    served.service.send(signal.SIGTERM)
    assert served.service.wait_exit(timeout=40) == 0
    ws.log.settle()
    assert len(ws.log.matching(FAILED_NONE)) == 1
