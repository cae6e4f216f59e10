"""A client that offers no TLS version the service speaks (TLS 1.1 and below) is told so with the
protocol_version alert (70), which a DCU's firmware can report, not with internal_error (80)."""

from __future__ import annotations

import socket
import ssl
import warnings

import pytest

from https_client import SERVER_IP, Served, serve
from service_runner import Workspace

ALERT_RECORD = 21
PROTOCOL_VERSION = 70


def _client_hello(version: ssl.TLSVersion) -> bytes:
    """The first flight of a client that speaks `version` alone: python's OpenSSL needs security
    level 0 to offer anything below TLS 1.2 at all."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.minimum_version = version
        context.maximum_version = version
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    client = context.wrap_bio(incoming, outgoing, server_hostname=SERVER_IP)
    with pytest.raises(ssl.SSLWantReadError):
        client.do_handshake()
    hello = outgoing.read()
    assert hello[0] == 22, "a handshake record"
    return hello


def _first_record(port: int, hello: bytes) -> bytes:
    with socket.create_connection((SERVER_IP, port), timeout=10) as sock:
        sock.sendall(hello)
        record = b""
        while len(record) < 7:
            chunk = sock.recv(7 - len(record))
            if not chunk:
                break
            record += chunk
        return record


@pytest.fixture(scope="module")
def served(module_ws: Workspace) -> Served:
    return serve(module_ws)


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_1, ssl.TLSVersion.TLSv1])
def test_an_old_protocol_version_is_refused_with_the_protocol_version_alert(
        served: Served, version: ssl.TLSVersion) -> None:
    record = _first_record(served.port, _client_hello(version))

    assert len(record) == 7, f"no whole alert record: {record.hex()}"
    assert record[0] == ALERT_RECORD, f"not an alert: {record.hex()}"
    level, description = record[5], record[6]
    assert (level, description) == (2, PROTOCOL_VERSION), f"alert {level}/{description}"
    assert served.service.is_running()
