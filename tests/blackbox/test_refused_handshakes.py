"""`[server] log_refused_handshakes`: a warning line for each refused TLS client, with its
address, the reason /tls-failures gives and the escaped common name of the certificate it
presented, at most one a minute per address. Absent, a refusal leaves no line, as it always did.
Every client connects from its own loopback address, so each one's first refusal is logged."""

from __future__ import annotations

import datetime
import signal
import socket
import threading
import time
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID

import status_socket as status
from https_client import (SERVER_IP, Identity, Served, access_line_pattern, refused_handshake,
                          wait_serving)
from pki import Issued, new_rsa_key
from service_runner import Workspace
from syslog_collector import PRI_WARNING

NOW = datetime.datetime.now(datetime.timezone.utc)
DAY = datetime.timedelta(days=1)
REVOKED_DCU = "door-3"
FAILURES = "ostiar_tls_handshake_failures_total"
# A name that tries to close its quotes and to forge a record on a line of its own.
HOSTILE_CN = 'x" a="y\n<12>Jan  1 00:00:00 ostiar[0]: f@127.0.2.5'
ESCAPED_HOSTILE_CN = 'x\\" a=\\"y\\x0a<12>Jan  1 00:00:00 ostiar[0]: f@127.0.2.5'


def _status_path(ws: Workspace) -> Path:
    return ws.root / "status.sock"


def _expired(ws: Workspace, common_name: str) -> Issued:
    """Issued by the installation's CA, valid until two days ago."""
    return _valid_within(ws, common_name, NOW - 10 * DAY, NOW - 2 * DAY)


def _not_yet_valid(ws: Workspace, common_name: str) -> Issued:
    """Issued by the installation's CA, valid from tomorrow (a DCU or host with a wrong clock)."""
    return _valid_within(ws, common_name, NOW + DAY, NOW + 30 * DAY)


def _valid_within(ws: Workspace, common_name: str, not_before: datetime.datetime,
                  not_after: datetime.datetime) -> Issued:
    key = new_rsa_key()
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)]))
        .issuer_name(ws.pki.ca.cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .sign(ws.pki.ca.key, hashes.SHA256())
    )
    return Issued(key, cert)


def _write_revocation_list(ws: Workspace, revoked: list[x509.Certificate]) -> None:
    builder = (
        x509.CertificateRevocationListBuilder()
        .issuer_name(ws.pki.ca.cert.subject)
        .last_update(NOW - DAY)
        .next_update(NOW + 30 * DAY)
    )
    for cert in revoked:
        builder = builder.add_revoked_certificate(
            x509.RevokedCertificateBuilder()
            .serial_number(cert.serial_number)
            .revocation_date(NOW - DAY)
            .build()
        )
    crl = builder.sign(ws.pki.ca.key, hashes.SHA256())
    (ws.work_dir / "ca" / "crl.pem").write_bytes(crl.public_bytes(serialization.Encoding.PEM))


def _start(ws: Workspace, **config) -> Served:
    _write_revocation_list(ws, [ws.pki.dcu(REVOKED_DCU).cert])
    ws.write_config(status_socket=str(_status_path(ws)), **config)
    service = ws.start_ready()
    wait_serving(ws, service)
    return Served(ws, service)


@pytest.fixture(scope="module")
def served(module_ws: Workspace):
    served = _start(module_ws, log_refused_handshakes=True)
    yield served
    assert served.service.is_running(), f"the service ended; stderr: {served.service.stderr!r}"


def _failures_total(served: Served) -> float:
    samples = status.metrics(_status_path(served.ws))
    return sum(value for (name, _), value in samples.items() if name == FAILURES)


def _wait_failures(served: Served, total: float, timeout: float = 30.0) -> None:
    """Until the service has counted `total` failed handshakes, and every line they left is in:
    a failure's line is queued before it is counted, so the access line of a request made after
    the count comes after it."""
    deadline = time.monotonic() + timeout
    while (seen := _failures_total(served)) < total:
        assert time.monotonic() < deadline, f"{seen} failed handshakes counted, expected {total}"
        time.sleep(0.05)
    mark = served.mark()
    response = served.client().get("/")
    assert response.status == 200, response
    served.wait_since(mark, access_line_pattern(SERVER_IP, response.client_port), timeout=timeout)


def _not_tls(served: Served, source_ip: str) -> None:
    """A client that speaks plain HTTP to the TLS port: the cheapest refusal to send."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as raw:
        raw.settimeout(10)
        raw.bind((source_ip, 0))
        raw.connect(("127.0.0.1", served.port))
        raw.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        try:
            while raw.recv(4096):
                pass
        except ConnectionError:
            pass


def _refusal_lines(served: Served, mark: int, source_ip: str) -> list:
    prefix = f"Refused TLS client {source_ip}:"
    return [line for line in served.since(mark) if line.message.startswith(prefix)]


# name -> (source address, the client's certificate, the reason, the CN part of the line, the
# metric's reason label)
CLIENTS = {
    "revoked DCU": ("127.0.2.1", lambda ws: ws.pki.dcu(REVOKED_DCU), "certificate revoked",
                    f', CN "{REVOKED_DCU}@127.0.0.1"', "revoked"),
    "another CA": ("127.0.2.2", lambda ws: ws.pki.client("door-1@127.0.2.2", ca=ws.pki.other_ca),
                   "unable to get local issuer certificate", ', CN "door-1@127.0.2.2"',
                   "unknown_ca"),
    "no certificate": ("127.0.2.3", lambda ws: None, "peer did not return a certificate", "",
                       "no_certificate"),
    "expired": ("127.0.2.4", lambda ws: _expired(ws, "door-2@127.0.2.4"),
                "certificate has expired", ', CN "door-2@127.0.2.4"', "expired"),
    "hostile name": ("127.0.2.5", lambda ws: ws.pki.client(HOSTILE_CN, ca=ws.pki.other_ca),
                     "unable to get local issuer certificate", f', CN "{ESCAPED_HOSTILE_CN}"',
                     "unknown_ca"),
    "not yet valid": ("127.0.2.6", lambda ws: _not_yet_valid(ws, "door-2@127.0.2.6"),
                      "certificate is not yet valid", ', CN "door-2@127.0.2.6"', "not_yet_valid"),
}


@pytest.mark.parametrize("source_ip, make_cert, reason, cn_part, label", CLIENTS.values(),
                         ids=CLIENTS.keys())
def test_each_refused_client_leaves_one_warning_with_reason_and_name(
    served: Served, source_ip: str, make_cert, reason: str, cn_part: str, label: str
) -> None:
    issued = make_cert(served.ws)
    identity = Identity.none() if issued is None else served.clients.identity(issued)
    before = _failures_total(served)
    labelled_before = status.sample(status.metrics(_status_path(served.ws)), FAILURES,
                                    reason=label)
    mark = served.mark()

    port = refused_handshake(served, identity, source_ip)

    _wait_failures(served, before + 1)
    assert status.sample(status.metrics(_status_path(served.ws)), FAILURES,
                         reason=label) == labelled_before + 1
    lines = _refusal_lines(served, mark, source_ip)
    assert [(line.pri, line.message) for line in lines] == [
        (PRI_WARNING, f"Refused TLS client {source_ip}:{port}: {reason}{cn_part}")]
    # The same reason as the status lists for it.
    listed = [entry for entry in status.get(_status_path(served.ws), "/tls-failures").json()
              if entry["peer_address"] == f"{source_ip}:{port}"]
    assert [entry["reason"] for entry in listed] == [reason]


def test_a_burst_from_one_address_leaves_one_line(served: Served) -> None:
    source_ip = "127.0.2.50"
    stranger = served.clients.identity(served.ws.pki.client("door-1@127.0.2.50",
                                                            ca=served.ws.pki.other_ca))
    before = _failures_total(served)
    mark = served.mark()

    ports = [refused_handshake(served, stranger, source_ip) for _ in range(50)]

    _wait_failures(served, before + 50)
    lines = _refusal_lines(served, mark, source_ip)
    assert [line.message for line in lines] == [
        f"Refused TLS client {source_ip}:{ports[0]}: unable to get local issuer certificate, "
        'CN "door-1@127.0.2.50"']


def test_a_handshake_flood_from_several_addresses_writes_a_line_per_address(
    served: Served,
) -> None:
    # Four clients per address at once: plain HTTP, no certificate and a foreign one in turn.
    sources = [f"127.0.3.{n}" for n in range(1, 9)]
    rounds = 30
    stranger = served.clients.identity(served.ws.pki.client("flood@127.0.3.1",
                                                            ca=served.ws.pki.other_ca))
    attempts = [lambda ip: _not_tls(served, ip),
                lambda ip: refused_handshake(served, Identity.none(), ip),
                lambda ip: refused_handshake(served, stranger, ip)]
    errors: list[BaseException] = []

    def flood(source_ip: str) -> None:
        try:
            for n in range(rounds):
                attempts[n % len(attempts)](source_ip)
        except BaseException as error:  # noqa: BLE001 (reported by the test below)
            errors.append(error)

    before = _failures_total(served)
    mark = served.mark()
    started = time.monotonic()
    threads = [threading.Thread(target=flood, args=(ip,)) for ip in sources for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert not errors, errors
    total = len(threads) * rounds
    _wait_failures(served, before + total)
    took = time.monotonic() - started

    written = [line for line in served.since(mark)
               if line.message.startswith("Refused TLS client ")]
    print(f"\n{total} refused handshakes from {len(sources)} addresses in {took:.1f} s: "
          f"{len(written)} log lines")
    # One line per address and started minute, however many refusals.
    per_address = {ip: len(_refusal_lines(served, mark, ip)) for ip in sources}
    assert all(1 <= count <= 1 + int(took // 60) for count in per_address.values()), per_address
    assert len(written) == sum(per_address.values())


def test_absent_setting_logs_nothing_until_a_reload_turns_it_on(ws: Workspace) -> None:
    served = _start(ws, reload_on_sighup=True)
    refused = [("127.0.4.1", Identity.none()),
               ("127.0.4.2", served.clients.identity(ws.pki.dcu(REVOKED_DCU))),
               ("127.0.4.3", served.clients.identity(
                   ws.pki.client("door-1@127.0.4.3", ca=ws.pki.other_ca)))]
    for source_ip, identity in refused:
        refused_handshake(served, identity, source_ip)
    _wait_failures(served, len(refused))
    assert [line.message for line in ws.log.lines() if "Refused TLS" in line.message] == []

    mark = served.mark()
    ws.write_config(status_socket=str(_status_path(ws)), reload_on_sighup=True,
                    log_refused_handshakes=True)
    served.service.send(signal.SIGHUP)
    served.wait_since(mark, "^Configuration reloaded: ")
    port = refused_handshake(served, Identity.none(), "127.0.4.1")
    _wait_failures(served, len(refused) + 1)
    assert [line.message for line in _refusal_lines(served, mark, "127.0.4.1")] == [
        f"Refused TLS client 127.0.4.1:{port}: peer did not return a certificate"]
    assert not [line for line in served.since(mark) if "needs a restart" in line.message]
