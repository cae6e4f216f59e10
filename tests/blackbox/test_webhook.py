"""The webhook beside mail: every notification mail also goes to a configured command as one JSON
document on its standard input, on a notifier of its own, retried and counted like mail."""

from __future__ import annotations

import json
import signal
import socket
import time

import status_socket as status
from fake_mail import FakeMail
from https_client import Served, heartbeat, wait_serving
from service_runner import Workspace


def serve_with_webhook(ws: Workspace, hook: FakeMail, **config) -> Served:
    """The service with `hook`'s script as its webhook command, and a status socket."""
    text = ws.write_config(status_socket=str(ws.root / "status.sock"), **config)
    table = "[global.notification]\n"
    command = f"webhook_command = [{json.dumps(str(hook.script))}]\n"
    ws.write_config_bytes(text.replace(table, table + command, 1).encode())
    service = ws.start_ready()
    wait_serving(ws, service)
    return Served(ws, service)


def wait_for_sample(ws: Workspace, name: str, value: float) -> None:
    deadline = time.monotonic() + 10
    while status.sample(status.metrics(ws.root / "status.sock"), name) != value:
        assert time.monotonic() < deadline, f"{name} did not reach {value}"
        time.sleep(0.05)


def test_the_command_gets_each_notification_as_json_while_mail_is_slow(ws: Workspace) -> None:
    hook = FakeMail(ws.root / "hook-bin", ws.root / "hook")
    ws.mail.set_exit_statuses(["SLEEP 4"])  # the mail command is slow, not the webhook
    served = serve_with_webhook(ws, hook, dcus=["door-1", "door-2"])
    started = time.monotonic()
    heartbeat(served, "door-1")
    calls = hook.wait_for_calls(1, timeout=10)
    assert len(calls) == 1
    assert time.monotonic() - started < 3, "the webhook waited for the mail"
    mails = status.metrics(ws.root / "status.sock")
    assert status.sample(mails, "ostiar_mails_sent_total") == 0  # `mail` is still running
    document = json.loads(calls[0].stdin)
    assert calls[0].stdin.endswith("}\n") and calls[0].args == []
    assert document["host"] == socket.gethostname()
    assert (document["kind"], document["subject"], document["text"]) == (
        "change", "DCU door-1 is UP", "DCU door-1 is UP")
    [dcu] = document["dcus"]
    assert (dcu["id"], dcu["told"], dcu["state"], dcu["changes"]) == ("door-1", "up", "UP", 1)
    assert dcu["last"]["last_heartbeat"] is None and dcu["last"]["at"].endswith("Z")
    assert ws.mail.wait_for_calls(1, timeout=10)[0].args[1] == "DCU door-1 is UP"
    wait_for_sample(ws, "ostiar_webhooks_sent_total", 1)
    served.service.send(signal.SIGTERM)
    assert served.service.wait_exit(timeout=40) == 0


def test_a_failing_command_is_retried_and_counted(ws: Workspace) -> None:
    hook = FakeMail(ws.root / "hook-bin", ws.root / "hook")
    hook.set_exit_statuses([1])
    hook.set_error_output(b"ntfy: 502 bad gateway\n")
    served = serve_with_webhook(ws, hook, dcus=["door-1"], retry_seconds=1)
    heartbeat(served, "door-1")
    calls = hook.wait_for_calls(2, timeout=10)
    assert [json.loads(call.stdin)["subject"] for call in calls] == ["DCU door-1 is UP"] * 2
    ws.log.wait_for(r'^webhook command ".*" failed: exit status 1$', timeout=10)
    ws.log.wait_for(r'^webhook command said: "ntfy: 502 bad gateway"$', timeout=10)
    wait_for_sample(ws, "ostiar_webhooks_failed_total", 1)
    wait_for_sample(ws, "ostiar_webhooks_sent_total", 1)
    assert [call.args[1] for call in ws.mail.calls()] == ["DCU door-1 is UP"]  # mail once
    served.service.send(signal.SIGTERM)
    assert served.service.wait_exit(timeout=40) == 0
    assert len(hook.calls()) == 2
