"""A system log daemon that stops reading for a while (journald or rsyslog busy) must not stop the
doors' answers nor the stop signals: the service keeps its lines until the daemon reads again,
then delivers them all, in order."""

from __future__ import annotations

import re
import signal
import time
from pathlib import Path

import pytest

from https_client import Served, access_line_pattern, wait_serving
from service_runner import Workspace

# How long the test's log reader stops reading, and how often a DCU calls meanwhile.
STALL = 10.0
REQUEST_INTERVAL = 0.2
# Generous: an answer normally takes milliseconds, a blocked logger holds it for the whole stall.
ANSWER_BOUND = 1.0
DROPPED = r"^\d+ log lines dropped while the system log was not reading$"
# Requests that fill the reader's socket queue several times whatever the host's queue length
# (ten datagrams on a bare host, 512 under systemd): each request writes at least one line.
FILLING_REQUESTS = 3 * int(Path("/proc/sys/net/unix/max_dgram_qlen").read_text())
HEARTBEAT_REQUEST = b"GET /heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def _requests(messages: list[str]) -> list[tuple[str, list[str]]]:
    """Splits the lines of one connection's requests at their access lines: (target, the lines
    before the access line, with the registry's times masked)."""
    groups = []
    pending: list[str] = []
    for message in messages:
        access = re.search(r'^\S+:\d+ "GET (\S+) ', message)
        if access:
            groups.append((access.group(1), pending))
            pending = []
        else:
            pending.append(re.sub(r"\d{4}-\d\d-\d\dT[\d:.]+Z", "<time>", message))
    assert not pending, f"lines after the last access line: {pending}"
    return groups


def _serve(ws: Workspace) -> Served:
    service = ws.start_ready()
    wait_serving(ws, service)
    return Served(ws, service)


def test_answers_stay_fast_while_the_log_reader_stalls_and_every_line_arrives_later(
    ws: Workspace,
) -> None:
    served = _serve(ws)
    targets = ["/heartbeat", "/card_auth_req?card_uid=DEADBEEF", "/card_auth_req?card_uid=0BAD"]
    expected_bodies = {}
    count = 0
    with served.client("door-1@127.0.0.1").http1() as connection:
        port = connection.client_port
        # door-1 comes up before the stall, so its mail and the lines of the notifier are done.
        connection.request("GET", "/heartbeat")
        ws.mail.wait_for_calls(1, timeout=5)
        ws.log.wait_for(access_line_pattern("127.0.0.1", port), timeout=5)
        mark = len(ws.log.lines())
        ws.log.pause()
        try:
            stall_end = time.monotonic() + STALL
            for count in range(1, int(STALL / REQUEST_INTERVAL) + 1):
                target = targets[count % len(targets)]
                started = time.monotonic()
                response = connection.request("GET", target)
                took = time.monotonic() - started
                assert response.status == 200, (target, response.status)
                expected_bodies.setdefault(target, response.body)
                assert took < ANSWER_BOUND, f"request {count} ({target}) took {took:.2f} s"
                if time.monotonic() >= stall_end:
                    break
                time.sleep(REQUEST_INTERVAL)
        finally:
            ws.log.resume()

    assert expected_bodies["/card_auth_req?card_uid=DEADBEEF"] == b'{"cmd":"granted","timeout":5}'
    assert expected_bodies["/card_auth_req?card_uid=0BAD"] == b'{"cmd":"denied","timeout":null}'
    assert count >= STALL / REQUEST_INTERVAL / 2, f"only {count} requests in the stall"
    ws.log.wait_for(access_line_pattern("127.0.0.1", port), timeout=10, count=count + 1)
    # Order kept: the requests' lines in the order of the requests, each request with the same
    # lines as every other request to its target (but for the time it was seen).
    groups = _requests(ws.log.messages()[mark:])
    requested = [targets[i % len(targets)] for i in range(1, count + 1)]
    assert [target for target, _ in groups] == requested
    for target in targets:
        shapes = {tuple(lines) for t, lines in groups if t == target}
        assert len(shapes) == 1, f"{target}: requests logged differently: {shapes}"
    assert not ws.log.matching(DROPPED)
    assert served.service.is_running()


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT, signal.SIGQUIT])
def test_stop_signal_is_served_while_the_log_reader_stalls(
    ws: Workspace, stop: signal.Signals
) -> None:
    served = _serve(ws)
    ws.log.pause()
    try:
        with served.client("door-1@127.0.0.1").http1() as connection:
            # Pipelined, and the answers left unread: a worker that waits for the log stays
            # inside these requests, and the stop's own log line waits behind them.
            connection.send_raw(HEARTBEAT_REQUEST * FILLING_REQUESTS)
            time.sleep(1.0)
        signalled = time.monotonic()
        served.service.send(stop)
        # The stop itself, then at most 2 s for the queued lines, then the exit.
        status = served.service.wait_exit(timeout=STALL)
        took = time.monotonic() - signalled
    finally:
        ws.log.resume()
    assert status == 0
    assert took < 5.0, f"exited {took:.2f} s after the signal"
