"""The HTTPS server's own life as seen in the log: its start-up lines, one worker per CPU the
process may run on, and the stop signals with and without a client connected."""

from __future__ import annotations

import os
import signal
import socket
import time

import pytest

from https_client import Served, access_line_pattern, wait_serving
from service_runner import Workspace
from syslog_collector import PRI_INFO


def start_with_cpus(ws: Workspace, cpus: set[int]):
    """Starts the service with this CPU affinity (the child inherits the calling thread's)."""
    original = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        service = ws.start()
    finally:
        os.sched_setaffinity(0, original)
    service.wait_ready(ws.binary)
    wait_serving(ws, service)
    return service


@pytest.mark.parametrize("which", ["all CPUs", "one CPU"])
def test_start_up_lines_and_idle_sigterm(ws: Workspace, which: str) -> None:
    available = os.sched_getaffinity(0)
    cpus = available if which == "all CPUs" else {min(available)}
    workers = len(cpus)
    service = start_with_cpus(ws, cpus)

    service.send(signal.SIGTERM)

    assert service.wait_exit(timeout=10) == 0
    ws.log.wait_for(r"^Shutting down worker", timeout=5, count=workers)
    ws.log.settle()
    address = f"127.0.0.1:{ws.port}"
    lines = [(line.pri, line.message) for line in ws.log.lines()]
    assert lines[0][0] == PRI_INFO and lines[0][1].startswith("Admission: "), lines
    # The groups are the host's OpenSSL settings'; the line names them whatever they are.
    assert lines[1][0] == PRI_INFO, lines
    assert lines[1][1].startswith("TLS key exchange groups in order of preference: "), lines
    assert lines[2:] == [
        (PRI_INFO, f"Starting {workers} workers"),
        (PRI_INFO, f'Starting "ostiar-https-{address}" service on {address}'),
        (PRI_INFO, "SIGTERM received, stopping"),
    ] + [(PRI_INFO, "Shutting down worker, 0 connections")] * workers
    assert service.stdout == "" and service.stderr == ""


def _served_with_idle_client(ws: Workspace):
    service = ws.start_ready()
    wait_serving(ws, service)
    served = Served(ws, service)
    connection = served.client().http1()
    response = connection.request("GET", "/")
    assert response.status == 200
    ws.log.wait_for(access_line_pattern("127.0.0.1", response.client_port), timeout=5)
    return service, connection


def test_sigterm_waits_for_the_open_connection_then_exits(ws: Workspace) -> None:
    workers = len(os.sched_getaffinity(0))
    service, connection = _served_with_idle_client(ws)
    mark = len(ws.log.lines())

    signalled = time.monotonic()
    service.send(signal.SIGTERM)
    # An idle keep-alive connection has nothing left to finish: the stop closes it, and the
    # worker sees it gone at its next check, long before the 30 s limit.
    closed = connection.closed_by_peer(timeout=5)
    status = service.wait_exit(timeout=40)
    took = time.monotonic() - signalled
    connection.close()

    assert closed, "the idle connection is closed within 5 s of the signal"
    assert status == 0
    assert took < 10, f"the graceful stop took {took:.1f} s"
    ws.log.settle()
    messages = [line.message for line in ws.log.lines()[mark:]]
    assert messages[0] == "SIGTERM received, stopping"
    assert sorted(messages[1:]) == sorted(
        ["Graceful worker shutdown, 1 connections"]
        + ["Shutting down worker, 0 connections"] * (workers - 1)
    )


def test_sigterm_does_not_wait_for_connections_that_never_spoke(ws: Workspace) -> None:
    service = ws.start_ready()
    wait_serving(ws, service)
    served = Served(ws, service)
    silent = [socket.create_connection(("127.0.0.1", ws.port), timeout=20) for _ in range(4)]
    try:
        # Accepted in order: once a later connection is answered, the silent ones are the
        # workers', each waiting for its first bytes (10 s).
        with served.client().http1() as connection:
            assert connection.request("GET", "/").status == 200

        signalled = time.monotonic()
        service.send(signal.SIGTERM)
        status = service.wait_exit(timeout=40)
        took = time.monotonic() - signalled
    finally:
        for sock in silent:
            sock.close()

    assert status == 0
    assert took < 5, f"the graceful stop took {took:.1f} s"


def test_sigint_exits_at_once_with_a_client_connected(ws: Workspace) -> None:
    service, connection = _served_with_idle_client(ws)
    mark = len(ws.log.lines())

    signalled = time.monotonic()
    service.send(signal.SIGINT)
    status = service.wait_exit(timeout=10)
    took = time.monotonic() - signalled

    assert status == 0
    assert took < 2, f"SIGINT took {took:.1f} s"
    connection.close()
    ws.log.settle()
    assert [line.message for line in ws.log.lines()[mark:]] == ["SIGINT received, exiting"]
