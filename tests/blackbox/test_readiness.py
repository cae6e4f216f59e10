"""Readiness for systemd's Type=notify: READY=1 on the socket named by NOTIFY_SOCKET, from the
service's own process, once its port accepts connections; nothing from a start that fails."""

from __future__ import annotations

import signal
import socket
import struct
import time
from pathlib import Path

import pytest

from service_runner import Workspace

RETURNED = 1  # the exit status of a listener that cannot be bound


class NotifyListener:
    """The service manager's end of NOTIFY_SOCKET: a datagram socket that learns each sender's
    pid, as systemd does to accept the main process's messages only."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(path))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)

    def receive(self, timeout: float) -> tuple[bytes, int] | None:
        """The next message and its sender's pid, or None when none comes in time."""
        self.sock.settimeout(timeout)
        try:
            data, ancillary, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(12))
        except socket.timeout:
            return None
        for level, kind, payload in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                return data, struct.unpack("iII", payload[:12])[0]
        raise AssertionError("a notification without the sender's credentials")

    def close(self) -> None:
        self.sock.close()


@pytest.fixture
def listener(tmp_path: Path):
    notify = NotifyListener(tmp_path / "notify.sock")
    yield notify
    notify.close()


def test_ready_comes_from_the_service_once_its_port_accepts(ws: Workspace,
                                                            listener: NotifyListener) -> None:
    ws.write_config()
    service = ws.start(extra_env={"NOTIFY_SOCKET": str(listener.path)})

    message = listener.receive(timeout=10)

    assert message is not None, f"no READY=1; stderr: {service.stderr!r}"
    data, pid = message
    assert data == b"READY=1"
    assert pid == service.pid, "systemd takes notifications from the main process only"
    socket.create_connection(("127.0.0.1", ws.port), timeout=2).close()
    assert listener.receive(timeout=0.5) is None, "READY=1 is sent once"
    assert service.is_running()


def test_a_start_that_fails_reports_no_readiness(ws: Workspace, listener: NotifyListener) -> None:
    ws.write_config()
    holder = socket.socket()
    holder.bind(("127.0.0.1", ws.port))
    holder.listen()
    ws.hold(holder)
    service = ws.start(extra_env={"NOTIFY_SOCKET": str(listener.path)})

    assert service.wait_exit(timeout=10) == RETURNED, service.stderr
    assert listener.receive(timeout=0.5) is None


@pytest.mark.parametrize("good", [True, False], ids=["applied", "refused"])
def test_a_reload_is_framed_by_reloading_and_ready(ws: Workspace, listener: NotifyListener,
                                                   good: bool) -> None:
    """systemd learns that a reload runs (with the moment it began, on CLOCK_MONOTONIC) and
    that it is over, applied or refused, so `systemctl reload` returns only then."""
    ws.write_config(reload_on_sighup=True)
    service = ws.start(extra_env={"NOTIFY_SOCKET": str(listener.path)})
    assert listener.receive(timeout=10) == (b"READY=1", service.pid)
    service.wait_ready(ws.binary)
    if not good:
        ws.config_path.write_text("[server\n")

    before = time.monotonic()
    service.send(signal.SIGHUP)
    reloading = listener.receive(timeout=10)
    ready = listener.receive(timeout=10)
    after = time.monotonic()

    assert reloading is not None and reloading[1] == service.pid
    fields = dict(line.split("=", 1) for line in reloading[0].decode().split("\n"))
    assert fields.keys() == {"RELOADING", "MONOTONIC_USEC"} and fields["RELOADING"] == "1"
    assert before <= int(fields["MONOTONIC_USEC"]) / 1e6 <= after
    assert ready == (b"READY=1", service.pid)
    assert service.is_running()
