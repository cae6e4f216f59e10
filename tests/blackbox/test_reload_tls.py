"""A reload on SIGHUP that changes the TLS files: a DCU revoked by the new revocation list loses its
open keep-alive connection at once (HTTP/1.1 and HTTP/2) and its next handshake is refused, while
another DCU's open connection keeps working; a renewed server certificate is presented by the next
handshake while open connections keep theirs."""

from __future__ import annotations

import re
import signal
import socket
import ssl
import time

from cryptography import x509
from cryptography.hazmat.primitives import serialization

from config_file import Dcu
from https_client import Served, handshake_refused, wait_serving
from pki import key_to_pem, revocation_list_pem
from service_runner import Workspace


def _start_with_reload(ws: Workspace, **overrides) -> Served:
    ws.write_config(reload_on_sighup=True, **overrides)
    service = ws.start_ready()
    wait_serving(ws, service)
    return Served(ws, service)


def _write_revocation_list(ws: Workspace, revoked: list[x509.Certificate]) -> None:
    (ws.work_dir / "ca" / "crl.pem").write_bytes(revocation_list_pem(ws.pki.ca, revoked))


def _closed_by_service(sock: ssl.SSLSocket, timeout: float) -> bool:
    """Whether the service closes the connection within timeout; what it sends before is read
    and dropped."""
    deadline = time.monotonic() + timeout
    while (remaining := deadline - time.monotonic()) > 0:
        sock.settimeout(remaining)
        try:
            if not sock.recv(65536):
                return True
        except (socket.timeout, TimeoutError):
            return False
        except (ConnectionError, ssl.SSLError):
            return True
    return False


def _closed_line(client_port: int, common_name: str) -> str:
    return (
        rf"^Connection from 127\.0\.0\.1:{client_port} closed: its certificate "
        + re.escape(common_name)
        + " is revoked by the reloaded revocation list$"
    )


def test_a_revoked_dcu_loses_its_open_connection_and_another_keeps_its(ws: Workspace) -> None:
    served = _start_with_reload(ws, dcus=[Dcu("door-1"), Dcu("door-2"), Dcu("door-3")])
    revoked_http1 = served.client("door-1@127.0.0.1")
    revoked_http2 = served.client("door-3@127.0.0.1")
    kept = served.client("door-2@127.0.0.1")

    with (revoked_http1.http1() as on_http1, revoked_http2.http2() as on_http2,
          kept.http1() as on_kept):
        assert on_http1.request("GET", "/heartbeat").status == 200
        assert on_http2.request("GET", "/heartbeat").status == 200
        assert on_kept.request("GET", "/heartbeat").status == 200
        mark = served.mark()

        _write_revocation_list(
            ws,
            [ws.pki.client("door-1@127.0.0.1").cert, ws.pki.client("door-3@127.0.0.1").cert],
        )
        served.service.send(signal.SIGHUP)

        served.wait_since(mark, _closed_line(on_http1.client_port, "door-1@127.0.0.1"))
        served.wait_since(mark, _closed_line(on_http2.client_port, "door-3@127.0.0.1"))
        assert _closed_by_service(on_http1.sock, timeout=5)
        assert _closed_by_service(on_http2.sock, timeout=5)
        assert on_kept.request("GET", "/heartbeat").status == 200, (
            "the other DCU lost its connection")

    assert handshake_refused(ws.port, revoked_http1.context(["http/1.1"]))
    assert handshake_refused(ws.port, revoked_http2.context(["h2"]))
    assert kept.get("/heartbeat", http2=True).status == 200
    assert served.service.is_running()


def test_a_renewed_server_certificate_is_presented_by_the_next_handshake(ws: Workspace) -> None:
    served = _start_with_reload(ws)
    client = served.client("door-1@127.0.0.1")

    with client.http1() as open_connection:
        assert open_connection.request("GET", "/heartbeat").status == 200
        before = open_connection.sock.getpeercert(binary_form=True)
        renewed = ws.pki.ca.issue_server()
        (ws.work_dir / "key.pem").write_bytes(key_to_pem(renewed.key))
        (ws.work_dir / "cert.pem").write_bytes(renewed.cert_pem)
        expected = renewed.cert.public_bytes(serialization.Encoding.DER)
        mark = served.mark()

        served.service.send(signal.SIGHUP)
        served.wait_since(mark, r"^Configuration reloaded")

        # The workers take the new context on their own loops, a moment after the line.
        presented = before
        deadline = time.monotonic() + 5
        while presented != expected and time.monotonic() < deadline:
            with client.connect(["http/1.1"]) as sock:
                presented = sock.getpeercert(binary_form=True)
            if presented != expected:
                time.sleep(0.05)
        assert presented == expected, "the next handshake still presents the old certificate"

        assert open_connection.request("GET", "/heartbeat").status == 200
        assert open_connection.sock.getpeercert(binary_form=True) == before
    assert client.get("/heartbeat", http2=True).status == 200
