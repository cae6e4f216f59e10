"""TLS 1.2 session resumption by ticket ([tls] resume_sessions): a DCU that reconnects resumes and
is identified as on its full handshake; a DCU revoked by a reload since its full handshake cannot
resume, and its refusal is counted and logged as any revoked handshake; a DCU below an
intermediate CA resumes with the chain its ticket carries; two services sharing ticket.key resume
each other's tickets. Without the setting a client that offers a ticket makes a full handshake."""

from __future__ import annotations

import os
import signal
import socket
import ssl
from pathlib import Path

import pytest

import status_socket as status
from config_file import Dcu
from https_client import SERVER_IP, ConnectionClosed, Http1Connection, Served, wait_serving
from pki import IntermediateAuthority, revocation_list_pem
from service_runner import Workspace

FAILURES = "ostiar_tls_handshake_failures_total"
DCUS = [Dcu("door-1"), Dcu("door-2"), Dcu("door-3")]


def _status_path(ws: Workspace) -> Path:
    return ws.root / "status.sock"


def _start(ws: Workspace, **config) -> Served:
    config = {"reload_on_sighup": True, "dcus": DCUS, "log_refused_handshakes": True,
              "status_socket": str(_status_path(ws)), **config}
    ws.write_config(**config)
    service = ws.start_ready()
    wait_serving(ws, service)
    return Served(ws, service)


def _write_lists(ws: Workspace, revoked: list, intermediate: IntermediateAuthority | None = None,
                 intermediate_revokes: list | None = None) -> None:
    text = revocation_list_pem(ws.pki.ca, revoked)
    if intermediate is not None:
        text += intermediate.cert_pem + revocation_list_pem(intermediate,
                                                            intermediate_revokes or [])
    (ws.work_dir / "ca" / "crl.pem").write_bytes(text)


class Dcu12:
    """One DCU's client: one TLS 1.2 context (python resumes a session only in its own context)
    and the session of its last handshake."""

    def __init__(self, served: Served, cert: Path, key: Path) -> None:
        self.port = served.port
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.context.load_verify_locations(cafile=str(served.ca_file))
        self.context.load_cert_chain(str(cert), str(key))
        self.context.maximum_version = ssl.TLSVersion.TLSv1_2
        self.context.set_alpn_protocols(["http/1.1"])
        self.session: ssl.SSLSession | None = None

    def connect(self) -> ssl.SSLSocket:
        """A handshake offering the last session's ticket, if any; raises when it is refused."""
        raw = socket.create_connection((SERVER_IP, self.port), timeout=10)
        try:
            sock = self.context.wrap_socket(raw, server_hostname=SERVER_IP, session=self.session)
        except BaseException:
            raw.close()
            raise
        self.session = sock.session
        return sock

    def heartbeat(self) -> bool:
        """One heartbeat on a new connection; whether its session was resumed. Asserts it is
        answered 200: the certificate's name was checked against the address."""
        sock = self.connect()
        resumed = sock.session_reused
        with Http1Connection(sock) as connection:
            response = connection.request("GET", "/heartbeat")
        assert response.status == 200, response
        return resumed


def _dcu(served: Served, name: str) -> Dcu12:
    cert, key = served.ws.pki.dcu(name).write(served.ws.root / "clients", name)
    return Dcu12(served, cert, key)


def _failures(served: Served, reason: str) -> float:
    return status.sample(status.metrics(_status_path(served.ws)), FAILURES, reason=reason)


def _reload(served: Served) -> None:
    mark = served.mark()
    served.service.send(signal.SIGHUP)
    served.wait_since(mark, r"^Configuration reloaded")


def _refused(dcu: Dcu12) -> bool:
    try:
        sock = dcu.connect()
    except (ssl.SSLError, ConnectionError):
        return True
    try:
        with Http1Connection(sock) as connection:
            connection.request("GET", "/heartbeat")
    except (ssl.SSLError, ConnectionError, ConnectionClosed):
        return True
    return False


def test_a_reconnecting_dcu_resumes_and_is_served(ws: Workspace) -> None:
    served = _start(ws, resume_sessions=True)
    dcu = _dcu(served, "door-1")

    assert not dcu.heartbeat(), "the first handshake is a full one"
    assert dcu.heartbeat(), "the second resumes"
    assert dcu.heartbeat(), "and the next"


def test_a_dcu_revoked_by_a_reload_cannot_resume_and_is_refused_as_revoked(ws: Workspace) -> None:
    _write_lists(ws, [])
    served = _start(ws, resume_sessions=True)
    revoked, kept = _dcu(served, "door-1"), _dcu(served, "door-2")
    assert not revoked.heartbeat() and not kept.heartbeat()
    assert revoked.heartbeat() and kept.heartbeat(), "both resume before the reload"
    revoked_before = _failures(served, "revoked")

    _write_lists(ws, [ws.pki.dcu("door-1").cert])
    _reload(served)
    mark = served.mark()

    assert _refused(revoked), "a revoked DCU resumed"
    served.wait_since(mark, r"^Refused TLS client 127\.0\.0\.1:\d+: .*door-1@127\.0\.0\.1")
    assert _failures(served, "revoked") == revoked_before + 1
    # The tickets survive the reload: the keys are the same, and the others' checks pass.
    assert kept.heartbeat(), "door-2's ticket did not resume after the reload"


def test_a_dcu_below_an_intermediate_resumes_and_keeps_its_connection_on_reload(
        ws: Workspace) -> None:
    intermediate = IntermediateAuthority(ws.pki.ca, "ostiar test doors CA")
    _write_lists(ws, [], intermediate)
    served = _start(ws, resume_sessions=True)
    issued = {name: intermediate.issue_dcu(name) for name in ("door-1", "door-2")}
    clients = {}
    for name, certificate in issued.items():
        cert, key = intermediate.write_chain(certificate, ws.root / "clients", name)
        clients[name] = Dcu12(served, cert, key)
    below, revoked = clients["door-1"], clients["door-2"]
    assert not below.heartbeat() and not revoked.heartbeat()
    assert below.heartbeat() and revoked.heartbeat(), "a DCU below the intermediate resumed not"

    resumed = below.connect()
    assert resumed.session_reused
    with Http1Connection(resumed) as open_connection:
        assert open_connection.request("GET", "/heartbeat").status == 200
        # The reload checks open connections against the new lists, the resumed one with the
        # chain its ticket carried: it stays open.
        _write_lists(ws, [], intermediate, [issued["door-2"].cert])
        _reload(served)
        assert open_connection.request("GET", "/heartbeat").status == 200

    assert _refused(revoked), "revoked by the intermediate's list, it resumed"
    assert below.heartbeat()


def _restart(served: Served, **config) -> Served:
    served.service.send(signal.SIGTERM)
    served.service.wait_exit()
    return _start(served.ws, **config)


def test_a_shared_ticket_key_resumes_across_a_restart_and_without_it_nothing_does(
        ws: Workspace) -> None:
    (ws.work_dir / "ticket.key").write_bytes(os.urandom(80))
    (ws.work_dir / "ticket.key").chmod(0o600)
    served = _start(ws, resume_sessions=True)
    dcu = _dcu(served, "door-1")
    assert not dcu.heartbeat()

    served = _restart(served, resume_sessions=True)
    assert dcu.heartbeat(), "the other host (the same ticket.key) did not resume the ticket"

    (ws.work_dir / "ticket.key").unlink()
    served = _restart(served, resume_sessions=True)
    assert not dcu.heartbeat(), "a ticket of the old key resumed with a random one"


def test_without_the_setting_an_offered_ticket_gets_a_full_handshake(ws: Workspace) -> None:
    served = _start(ws, resume_sessions=True)
    dcu = _dcu(served, "door-1")
    assert not dcu.heartbeat()
    offered = dcu.session
    assert offered is not None and offered.has_ticket

    served = _restart(served)
    assert not dcu.heartbeat(), "resumed without the setting"
    assert not dcu.session.has_ticket, "a ticket was issued without the setting"
    dcu.session = offered
    assert not dcu.heartbeat()


@pytest.mark.parametrize("content", [b"", os.urandom(48)], ids=["empty", "48 bytes"])
def test_a_ticket_key_of_the_wrong_size_stops_the_start(ws: Workspace, content: bytes) -> None:
    (ws.work_dir / "ticket.key").write_bytes(content)
    ws.write_config(resume_sessions=True)
    service = ws.start()
    assert service.wait_exit() != 0
    assert f"holds {len(content)} bytes, not 80" in service.stderr + "\n".join(
        line.message for line in ws.log.lines())
