"""The TCP listener for /metrics (`[status] metrics_listen`): the status socket's metrics over
plain HTTP, nothing else of the status, the status socket's limits, and start-up's refusals."""

from __future__ import annotations

import os
import re
import socket
import time
from pathlib import Path

import pytest

import status_socket as status
from config_file import Dcu, free_port
from https_client import Served, wait_serving

DCUS = [Dcu("door-1"), Dcu("door-2")]


def socket_path(ws) -> Path:
    return ws.root / "status.sock"


def listening_tcp_ports(pid: int) -> set[int]:
    """The TCP ports on which the process holds a listening socket: its socket descriptors
    matched with the kernel's table of listening sockets."""
    inodes = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except FileNotFoundError:
            continue  # closed meanwhile
        if match := re.fullmatch(r"socket:\[(\d+)\]", target):
            inodes.add(match.group(1))
    ports = set()
    for line in Path(f"/proc/{pid}/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        local, state, inode = fields[1], fields[3], fields[9]
        if state == "0A" and inode in inodes:  # 0A: LISTEN
            ports.add(int(local.split(":")[1], 16))
    return ports


@pytest.fixture(scope="module")
def metrics_port() -> int:
    return free_port()


@pytest.fixture(scope="module")
def served(module_ws, metrics_port: int):
    module_ws.write_config(dcus=DCUS, heartbeat_timeout=3600,
                           status_socket=str(socket_path(module_ws)),
                           metrics_listen=f"127.0.0.1:{metrics_port}")
    service = module_ws.start_ready()
    wait_serving(module_ws, service)
    yield Served(module_ws, service)
    assert service.is_running(), f"the service ended; stderr: {service.stderr!r}"


@pytest.fixture
def tcp(served: Served, metrics_port: int) -> tuple[str, int]:
    return ("127.0.0.1", metrics_port)


def test_serves_the_same_series_as_the_status_socket(served: Served, tcp) -> None:
    response = served.client("door-1@127.0.0.1").get("/heartbeat")
    assert response.status == 200, response
    # A request is counted once its answer is written, which may be after the client has read
    # it: the first read could lack the series that the second has.
    deadline = time.monotonic() + 5
    while not any(name == "ostiar_requests_total" and ("route", "/heartbeat") in labels
                  for name, labels in status.metrics(socket_path(served.ws))):
        assert time.monotonic() < deadline, "the heartbeat was not counted"
        time.sleep(0.02)
    over_tcp = status.metrics(tcp)
    over_socket = status.metrics(socket_path(served.ws))
    assert over_tcp.keys() == over_socket.keys()
    # Gauges that stand still between the two reads have the same values.
    stable = [key for key in over_socket
              if key[0] in ("ostiar_dcu_up", "ostiar_dcu_state", "ostiar_dcus",
                            "ostiar_dcu_notify")]
    assert len(stable) == 2 + 2 * 3 + 3 + 2, stable
    assert {key: over_tcp[key] for key in stable} == {key: over_socket[key] for key in stable}
    assert over_tcp[("ostiar_dcu_up", (("id", "door-1"),))] == 1
    assert over_tcp[("ostiar_dcu_up", (("id", "door-2"),))] == 0
    # A query string does not change the document's path.
    assert status.get(tcp, "/metrics?name=x").status == 200


@pytest.mark.parametrize("target, method, code", [
    ("/dcus", "GET", 404),
    ("/tls-failures", "GET", 404),
    ("/", "GET", 404),
    ("/metrics/", "GET", 404),
    ("/METRICS", "GET", 404),
    ("/metrics", "POST", 405),
    ("/metrics", "HEAD", 405),
])
def test_answers_nothing_but_get_metrics(served: Served, tcp, target: str, method: str,
                                         code: int) -> None:
    response = status.get(tcp, target, method=method)
    assert response.status == code, response
    assert b"door-" not in response.body, response
    if code == 405:
        assert response.headers.get("allow") == "GET"


def test_refuses_bad_requests_as_the_status_socket_does(served: Served, tcp) -> None:
    with_body = status.request(
        tcp, b"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc")
    assert status.parse_response(with_body).status == 400
    huge = status.request(tcp, b"GET /metrics HTTP/1.1\r\nX: " + b"a" * 8192 + b"\r\n\r\n")
    assert status.parse_response(huge).status == 431


def test_a_silent_connection_is_cut_off_after_a_second(served: Served, tcp) -> None:
    with socket.create_connection(tcp, timeout=20) as silent:
        started = time.monotonic()
        assert silent.recv(1) == b""
        waited = time.monotonic() - started
    # Well below the 5 s that a whole exchange may take (generous, for a loaded machine).
    assert waited < 4, waited


def test_held_connections_cannot_keep_the_scraper_out(served: Served, tcp) -> None:
    held = [socket.create_connection(tcp, timeout=20) for _ in range(12)]
    try:
        assert status.get(tcp, "/metrics").status == 200
    finally:
        for sock in held:
            sock.close()


def test_listens_on_the_configured_port_beside_the_service_port(served: Served,
                                                                metrics_port: int) -> None:
    assert listening_tcp_ports(served.service.pid) == {served.port, metrics_port}


def test_without_the_key_nothing_more_listens(ws) -> None:
    ws.write_config(status_socket=str(socket_path(ws)))
    service = ws.start_ready()
    assert listening_tcp_ports(service.pid) == {ws.port}
    assert status.get(socket_path(ws), "/metrics").status == 200


@pytest.mark.parametrize("value, shown", [
    ("127.0.0.1", '"127.0.0.1"'),
    ("127.0.0.1:0", '"127.0.0.1:0"'),
    ("localhost:9464", '"localhost:9464"'),
    ("127.0.0.1:65536", '"127.0.0.1:65536"'),
])
def test_a_bad_address_ends_start_up(ws, value: str, shown: str) -> None:
    ws.write_config(status_socket=str(socket_path(ws)), metrics_listen=value)
    service = ws.start()
    assert service.wait_exit() == 101
    assert f"invalid value: string {shown}, expected an IPv4 address" in service.stderr
    assert "`status.metrics_listen`" in service.stderr, service.stderr
    assert not socket_path(ws).exists()


def test_an_occupied_port_ends_start_up(ws) -> None:
    occupier = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    occupier.bind(("127.0.0.1", 0))
    occupier.listen()
    ws.hold(occupier)
    port = occupier.getsockname()[1]
    ws.write_config(status_socket=str(socket_path(ws)), metrics_listen=f"127.0.0.1:{port}")
    service = ws.start()
    assert service.wait_exit() == 1
    assert service.stderr == (
        f"Error: metrics listener 127.0.0.1:{port}: Address already in use"
        " (os error 98, kind AddrInUse)\n")
    # The status socket made before it is removed on the way out.
    assert not socket_path(ws).exists()
