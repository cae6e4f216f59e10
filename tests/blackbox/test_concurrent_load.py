"""Many DCUs at once: each DCU drives an HTTP/1.1 keep-alive connection and an HTTP/2 connection
with several streams in flight, from its own thread, so that requests of every kind meet in the
workers and in the shared registry at the same time. The run is bounded (a fixed number of
rounds); afterwards every reply was right, every DCU came up exactly once, every request has its
access line, and SIGTERM still stops the service cleanly. The sanitizer runs use this test to put
the threads of the service under load."""

from __future__ import annotations

import re
import signal
import threading
from concurrent.futures import ThreadPoolExecutor

from config_file import Dcu
from https_client import Served, wait_serving
from service_runner import Workspace

DCUS = [f"door-{n}" for n in range(1, 5)]
ROUNDS = 15


def expected(dcu_id: str) -> dict[str, tuple[int, bytes]]:
    timeout = b"10" if dcu_id == "door-2" else b"5"
    return {
        "/card_auth_req?card_uid=DEADBEEF": (200, b'{"cmd":"granted","timeout":' + timeout + b"}"),
        "/card_auth_req?card_uid=CAFE": (200, b'{"cmd":"denied","timeout":null}'),
        f"/event?time=17&event=3&card_uid={dcu_id}": (200, b"OK"),
        "/event?time=17&event=256&card_uid=AB": (
            400, b"Query deserialize error: number too large to fit in target type"),
        "/": (200, b"Hi DCU"),
        "/nope": (404, b""),
    }


def heartbeat_ok(status: int, body: bytes) -> bool:
    return status == 200 and re.fullmatch(rb'\{"unix_timestamp":"0x[0-9A-F]+"\}', body) is not None


def drive(served: Served, dcu_id: str, start: threading.Barrier) -> list[str]:
    """One DCU's rounds over both protocols; returns what went wrong (empty when all went well).
    door-2 has a door timeout of its own; the others get the global 5."""
    replies = expected(dcu_id)
    client = served.client(f"{dcu_id}@127.0.0.1")
    problems: list[str] = []
    with client.http1() as http1, client.http2() as http2:
        start.wait()
        for _ in range(ROUNDS):
            streams = [http2.start("GET", target) for target in ["/heartbeat", *replies]]
            beat = http1.request("GET", "/heartbeat")
            if not heartbeat_ok(beat.status, beat.body):
                problems.append(f"HTTP/1.1 /heartbeat: {beat.status} {beat.body!r}")
            for target, want in replies.items():
                got = http1.request("GET", target)
                if (got.status, got.body) != want:
                    problems.append(f"HTTP/1.1 {target}: {got.status} {got.body!r}")
            beat2, *rest = http2.wait(streams)
            if not heartbeat_ok(beat2.status, beat2.body):
                problems.append(f"HTTP/2 /heartbeat: {beat2.status} {beat2.body!r}")
            for (target, want), got in zip(replies.items(), rest):
                if (got.status, got.body) != want:
                    problems.append(f"HTTP/2 {target}: {got.status} {got.body!r}")
    return problems


def test_many_dcus_over_both_protocols_at_once_then_sigterm(ws: Workspace) -> None:
    ws.write_config(dcus=[Dcu("door-1"), Dcu("door-2", door_timeout=10), Dcu("door-3"),
                          Dcu("door-4")])
    service = ws.start_ready()
    wait_serving(ws, service)
    served = Served(ws, service)

    start = threading.Barrier(len(DCUS))
    with ThreadPoolExecutor(len(DCUS)) as pool:
        results = list(pool.map(lambda dcu_id: drive(served, dcu_id, start), DCUS))
    assert results == [[] for _ in DCUS]

    per_dcu = 2 * ROUNDS * (1 + len(expected("door-1")))
    served.wait_since(0, r'^127\.0\.0\.1:\d+ "GET ', count=per_dcu * len(DCUS), timeout=30)
    for dcu_id in DCUS:
        up = [line for line in served.since(0) if line.message == f"DCU {dcu_id} is UP"]
        assert len(up) == 1, f"{dcu_id} came up {len(up)} times"

    service.send(signal.SIGTERM)
    assert service.wait_exit(timeout=40) == 0
    assert service.stderr == ""
