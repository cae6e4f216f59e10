"""The admission table of the running service: logged once at start, served on the status socket
as /admission and shown by ostiar-status --admission, with its limits derived from the
descriptor limit; and a refusal counted under its stage and reason, in the metrics and the
table alike."""

from __future__ import annotations

import re
import socket
import subprocess
import time
from pathlib import Path

import pytest

import status_socket as status
from config_file import Dcu
from descriptor_limits import children_get_descriptor_limits
from https_client import Served, wait_serving
from syslog_collector import PRI_INFO

DESCRIPTORS = 1024  # soft and hard: the service cannot raise it, so the limits are known
REASONS = ["worker_full", "no_descriptors", "identified_reserve", "address_cap", "no_first_bytes",
           "stalled_for_address", "address_line_full", "no_line_room", "stalled_for_waiter",
           "handshake_timeout"]
REFUSED = "ostiar_connections_refused_total"


def socket_path(ws) -> Path:
    return ws.root / "status.sock"


@pytest.fixture(scope="module")
def served(module_ws):
    module_ws.write_config(dcus=[Dcu("door-1")], status_socket=str(socket_path(module_ws)))
    with children_get_descriptor_limits(DESCRIPTORS, DESCRIPTORS):
        service = module_ws.start()
    service.wait_ready(module_ws.binary)
    wait_serving(module_ws, service)
    yield Served(module_ws, service)
    assert service.is_running(), f"the service ended; stderr: {service.stderr!r}"


def by_reason(document: dict) -> dict[str, dict]:
    return {rule["reason"]: rule for rule in document["rules"]}


def test_the_table_in_force_is_logged_served_and_shown(served: Served, status_bin: Path) -> None:
    lines = served.ws.log.lines()
    logged = [line for line in lines if line.message.startswith("Admission: ")]
    assert len(logged) == 1 and logged[0].pri == PRI_INFO, logged
    workers = int(next(re.match(r"Starting (\d+) workers$", line.message).group(1)
                       for line in lines if re.match(r"Starting \d+ workers$", line.message)))

    document = status.get(socket_path(served.ws), "/admission").json()
    assert [rule["reason"] for rule in document["rules"]] == REASONS
    # Derived from the 1024 descriptors, the smaller of them and 25600 a worker.
    assert document["capacity"] == DESCRIPTORS
    rules = by_reason(document)
    assert rules["identified_reserve"]["limit"] == DESCRIPTORS - 128
    assert rules["identified_reserve"]["exemption"] == "identified addresses"
    assert rules["address_cap"]["limit"] == DESCRIPTORS // 4
    assert rules["no_line_room"]["limit"] == DESCRIPTORS // workers // 2
    assert rules["worker_full"]["refused"] is None  # it pauses, it refuses nobody
    for rule in document["rules"]:
        assert (f"{rule['reason']} {rule['stage']} {rule['resource']}<={rule['limit']} "
                f"{rule['unit']} {rule['action']}") in logged[0].message, rule

    shown = subprocess.run([str(status_bin), "--socket", str(socket_path(served.ws)),
                            "--admission"], capture_output=True, text=True, timeout=30)
    assert shown.returncode == 0, shown.stderr
    rows = [line.split() for line in shown.stdout.splitlines()[2:]]
    assert [(row[0], row[1], int(row[2])) for row in rows] == [
        (rule["stage"], rule["reason"], rule["limit"]) for rule in document["rules"]]


def test_a_handshake_past_its_limit_is_counted_as_refused_and_as_timed_out(served: Served) -> None:
    path = socket_path(served.ws)
    before = status.metrics(path)
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as stalled:
        stalled.settimeout(20)
        stalled.connect(("127.0.0.1", served.port))
        stalled.sendall(b"\x16\x03\x01")  # the start of a TLS record, and then nothing
        started = time.monotonic()
        assert stalled.recv(1) == b""  # closed after its 5 s
        assert time.monotonic() - started > 3
    after = status.metrics(path)

    def change(name: str, **labels: str) -> float:
        return status.sample(after, name, **labels) - status.sample(before, name, **labels)

    assert change(REFUSED, stage="handshake", reason="handshake_timeout") == 1
    assert change("ostiar_tls_handshake_failures_total", reason="timeout") == 1
    for reason in ("stalled_for_address", "stalled_for_waiter", "address_line_full"):
        assert change(REFUSED, stage="handshake", reason=reason) == 0, reason
    rules = by_reason(status.get(path, "/admission").json())
    assert rules["handshake_timeout"]["refused"] == status.sample(
        after, REFUSED, stage="handshake", reason="handshake_timeout")
