"""The console's settings without a browser: without the [console] table the service opens no
listener of it, and a reload applies a new operators list but keeps the address it listens on."""

from __future__ import annotations

import os
import re
import signal
import socket
import ssl
from pathlib import Path

import pytest

from config_file import free_port
from https_client import Served, serve, tls_context, wait_serving
from pki import revocation_list_pem
from service_runner import Workspace


def listening_ports(pid: int) -> set[int]:
    """The TCP ports the process (the service, under its namespace runner) listens on."""
    inodes = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except FileNotFoundError:
            continue
        if match := re.fullmatch(r"socket:\[(\d+)\]", target):
            inodes.add(match.group(1))
    ports = set()
    for line in Path(f"/proc/{pid}/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
            ports.add(int(fields[1].split(":")[1], 16))
    return ports


def service_pid(served: Served) -> int:
    """The service's own pid: the namespace runner execs it, so it is the child's."""
    return served.service.proc.pid


def console_status(served: Served, port: int, common_name: str) -> bytes:
    identity = served.clients.identity(served.ws.pki.client(common_name))
    context = tls_context(served.ca_file, identity)
    with context.wrap_socket(socket.create_connection(("127.0.0.1", port), 10),
                             server_hostname="127.0.0.1") as tls:
        tls.sendall(b"GET /api/now HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        return tls.recv(12)[9:12]


def with_console(ws: Workspace, port: int, operators: list[str]) -> None:
    text = ws.write_config(reload_on_sighup=True)
    names = ", ".join(f"'{name}'" for name in operators)
    text += f"\n[console]\nlisten = '127.0.0.1:{port}'\noperators = [{names}]\n"
    ws.write_config_bytes(text.encode())


def test_without_the_table_there_is_no_console_listener(ws: Workspace) -> None:
    served = serve(ws)
    assert listening_ports(service_pid(served)) == {ws.port}
    response = served.client("door-1@127.0.0.1").get("/heartbeat")
    assert response.status == 200


def test_a_reload_applies_the_operators_and_keeps_the_address(ws: Workspace) -> None:
    port = free_port()
    with_console(ws, port, ["alice"])
    service = ws.start_ready()
    wait_serving(ws, service)
    served = Served(ws, service)
    assert listening_ports(service_pid(served)) == {ws.port, port}
    assert console_status(served, port, "alice") == b"200"
    assert console_status(served, port, "bob") == b"403"

    moved = free_port()
    with_console(ws, moved, ["bob"])
    mark = served.mark()
    service.send(signal.SIGHUP)
    served.wait_since(mark, r"^Configuration reloaded: ", timeout=10)
    served.wait_since(
        mark, rf"console\.listen needs a restart to change: still 127\.0\.0\.1:{port}", timeout=5)
    assert console_status(served, port, "bob") == b"200"
    assert console_status(served, port, "alice") == b"403"
    assert listening_ports(service_pid(served)) == {ws.port, port}


def test_an_operator_revoked_by_a_reload_is_refused(ws: Workspace) -> None:
    port = free_port()
    with_console(ws, port, ["alice", "carol"])
    service = ws.start_ready()
    wait_serving(ws, service)
    served = Served(ws, service)
    assert console_status(served, port, "carol") == b"200"

    carol = ws.pki.client("carol").cert
    (ws.work_dir / "ca" / "crl.pem").write_bytes(revocation_list_pem(ws.pki.ca, [carol]))
    mark = served.mark()
    service.send(signal.SIGHUP)
    served.wait_since(mark, r"^Configuration reloaded: ", timeout=10)
    with pytest.raises((ssl.SSLError, ConnectionResetError, BrokenPipeError)):
        console_status(served, port, "carol")
    assert console_status(served, port, "alice") == b"200"
