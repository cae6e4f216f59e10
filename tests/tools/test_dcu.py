"""ostiar-dcu against the real service: the commissioning commands print what the service
answered and decode it, and failures give clear messages and exit statuses."""

from __future__ import annotations

import datetime
import re
import socket
import time

import pytest

from dcu_fixtures import SIMULATED, dcu_bin, dcu_service  # noqa: F401

HEX_STAMP = re.compile(r'^\{"unix_timestamp":"0x([0-9A-F]+)"\}$', re.M)
SERVER_TIME = re.compile(
    r"^server time: (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) UTC \(local clock .*, offset ([+-]\d+) s",
    re.M,
)
ACCESS = re.compile(r'^\S+ "GET (/[a-z_]*)\S* HTTP/(?:1\.1|2\.0)" (\d{3}) \d+ "-" "ostiar-dcu" ')
PROTOCOLS = {"http1": ("--http1", "HTTP/1.1 200 OK", "ALPN http/1.1"),
             "http2": ("--http2", "HTTP/2 200", "ALPN h2")}


def dcu(run, dcu_bin, *args, timeout: float = 60.0):
    return run([dcu_bin, *args], timeout=timeout)


@pytest.mark.parametrize("protocol", ["http1", "http2"])
def test_heartbeat_prints_the_reply_and_the_decoded_server_time(
    run, dcu_bin, dcu_service, protocol
):
    flag, status_line, alpn = PROTOCOLS[protocol]
    result = dcu(run, dcu_bin, *dcu_service.args("door-1", flag), "heartbeat")
    assert result.returncode == 0, result.describe()
    out = result.stdout
    assert status_line in out.splitlines(), out
    assert alpn in out and "CN door-1@127.0.0.1" in out, out
    stamp = HEX_STAMP.search(out)
    decoded = SERVER_TIME.search(out)
    assert stamp and decoded, out
    sent = int(stamp.group(1), 16)
    shown = datetime.datetime.strptime(decoded.group(1), "%Y-%m-%d %H:%M:%S")
    assert shown.replace(tzinfo=datetime.timezone.utc).timestamp() == sent, out
    assert abs(sent - time.time()) < 5
    assert abs(int(decoded.group(2))) <= 2, out


@pytest.mark.parametrize(
    "identity, card, protocol, body, meaning",
    [
        ("door-1", "DEADBEEF", "http1", '{"cmd":"granted","timeout":5}',
         "card granted, door timeout 5 s"),
        ("door-2", "04A1B2C3D4E5F6", "http2", '{"cmd":"granted","timeout":10}',
         "card granted, door timeout 10 s"),
        ("door-1", "deadbeef", "http1", '{"cmd":"denied","timeout":null}', "card denied"),
        ("door-2", "DEADBEEF0", "http2", '{"cmd":"denied","timeout":null}', "card denied"),
    ],
)
def test_card_prints_the_decision(
    run, dcu_bin, dcu_service, identity, card, protocol, body, meaning
):
    flag, status_line, _ = PROTOCOLS[protocol]
    result = dcu(run, dcu_bin, *dcu_service.args(identity, flag), "card", card)
    assert result.returncode == 0, result.describe()
    lines = result.stdout.splitlines()
    assert status_line in lines and body in lines and meaning in lines, result.describe()


@pytest.mark.parametrize("protocol", ["http1", "http2"])
def test_event_reaches_the_service_log_with_its_fields(run, dcu_bin, dcu_service, protocol):
    # A UID with a space and an ampersand must arrive unchanged, so the query is encoded.
    uid = f"A B&C={protocol}"
    result = dcu(run, dcu_bin, *dcu_service.args("door-2", PROTOCOLS[protocol][0]),
                 "event", "17", "3", uid)
    assert result.returncode == 0, result.describe()
    assert result.stdout.splitlines()[-1] == "OK", result.stdout
    expected = f'DCU ID: door-2 - DcuEvent {{ time: 17, event: 3, card_uid: "{uid}" }}'
    dcu_service.workspace.log.wait_for(re.escape(expected) + "$", timeout=5)


def test_event_now_sends_the_current_time(run, dcu_bin, dcu_service):
    before = int(time.time())
    result = dcu(run, dcu_bin, *dcu_service.args("door-1"), "event", "now", "255", "CAFE")
    after = int(time.time())
    assert result.returncode == 0, result.describe()
    line = dcu_service.workspace.log.wait_for(r'card_uid: "CAFE" \}$', timeout=5)[-1].message
    sent = int(re.search(r"time: (\d+), event: 255,", line).group(1))
    assert before <= sent <= after


def test_get_sends_the_path_as_it_stands(run, dcu_bin, dcu_service):
    result = dcu(run, dcu_bin, *dcu_service.args("door-1"), "get", "/")
    assert result.returncode == 0, result.describe()
    assert result.stdout.splitlines()[-1] == "Hi DCU"
    missing = dcu(run, dcu_bin, *dcu_service.args("door-1"), "get", "/heartbeat/")
    assert missing.returncode == 1, missing.describe()
    assert "HTTP/1.1 404 Not Found" in missing.stdout.splitlines()


@pytest.mark.parametrize("protocol", ["http1", "http2"])
def test_unconfigured_dcu_gets_401_and_exit_1(run, dcu_bin, dcu_service, protocol):
    result = dcu(run, dcu_bin, *dcu_service.args("unknown-9", PROTOCOLS[protocol][0]), "heartbeat")
    assert result.returncode == 1, result.describe()
    status = "HTTP/1.1 401 Unauthorized" if protocol == "http1" else "HTTP/2 401"
    assert status in result.stdout.splitlines(), result.describe()
    assert "server time" not in result.stdout


@pytest.mark.parametrize(
    "identity, server_ca, message",
    [
        # The service refuses a client certificate from another CA during the handshake.
        ("rogue-1", "ca", "TLS handshake failed: "),
        # The client refuses a server certificate that does not chain to the given CA.
        ("door-1", "other_ca", "TLS handshake failed: certificate verify failed"),
    ],
)
def test_tls_failures_are_named(run, dcu_bin, dcu_service, identity, server_ca, message):
    ca = getattr(dcu_service, server_ca)
    result = dcu(run, dcu_bin, *dcu_service.args(identity, ca=ca), "heartbeat")
    assert result.returncode == 1, result.describe()
    assert result.stderr.startswith(message), result.describe()
    assert result.stdout == ""


def test_connection_failures_and_timeouts(run, dcu_bin, dcu_service):
    # A listener that never accepts: TCP connects, the TLS handshake never gets an answer.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        port = silent.getsockname()[1]
        started = time.monotonic()
        hung = dcu(run, dcu_bin, "--server", f"127.0.0.1:{port}", "--insecure", "--timeout", "300",
                   "heartbeat")
        took = time.monotonic() - started
    assert hung.returncode == 1, hung.describe()
    assert hung.stderr.strip() == "TLS handshake not complete within 300 ms"
    assert took < 5
    # Nobody listens on the port any more.
    refused = dcu(run, dcu_bin, "--server", f"127.0.0.1:{port}", "--insecure", "heartbeat")
    assert refused.returncode == 1, refused.describe()
    assert refused.stderr.startswith(f"cannot connect to 127.0.0.1:{port}: "), refused.describe()


@pytest.mark.parametrize("source, status", [(["--source", "cn"], 0), ([], 1)])
def test_source_cn_connects_from_the_address_in_the_certificate(run, dcu_bin, dcu_service,
                                                                source, status):
    # sim-1's certificate names 127.0.0.2: from 127.0.0.1 the service refuses it (401).
    assert SIMULATED["sim-1"] == "127.0.0.2"
    result = dcu(run, dcu_bin, *dcu_service.args("sims/sim-1", *source), "heartbeat")
    assert result.returncode == status, result.describe()
    assert ("HTTP/1.1 200 OK" if status == 0 else "HTTP/1.1 401 Unauthorized") in result.stdout


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["bogus"],
        ["card"],
        ["heartbeat", "extra"],
        ["event", "soon", "1", "AB"],
        ["event", "1", "256", "AB"],
        ["get", "heartbeat"],
        ["--timeout", "0", "heartbeat"],
        ["--server", "127.0.0.1:99999", "heartbeat"],
        ["--cert", "c.pem", "heartbeat"],
        ["--source", "here", "heartbeat"],
        ["--frobnicate", "heartbeat"],
        ["heartbeat", "--dcus", "3"],
        ["--dcus", "3", "load"],
    ],
)
def test_usage_errors_exit_2(run, dcu_bin, args):
    result = dcu(run, dcu_bin, *args)
    assert result.returncode == 2, result.describe()
    assert result.stdout == ""
    assert result.stderr.startswith("ostiar-dcu: ") and "--help" in result.stderr, result.describe()
