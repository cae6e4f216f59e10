"""One DCU's certificate copied to other addresses. Each request from the wrong address is refused
as before, and its connection then closes; and connections from addresses where no configured
DCU has identified cannot take the descriptors kept for those that have. Everything stays on
loopback, and every load is bounded in count and time."""

from __future__ import annotations

import contextlib
import re
import ssl
import time

import h2.events
import pytest
from descriptor_limits import children_get_descriptor_limits, raise_own_limit
from https_client import (
    ConnectionClosed,
    H2Connection,
    Served,
    heartbeat,
    wait_serving,
    watch_for_disconnect,
)
from service_runner import Workspace
from syslog_collector import PRI_ERROR

COPIED = "door-1@127.0.0.1"  # the certificate of door-1, configured at 127.0.0.1
INVALID_IDENTITY = f"Error DCU provided invalid identity: certificate {COPIED} used from 127.0.0.2"
# Generous: the close follows the answer at once.
CLOSE_BOUND = 5.0


@pytest.mark.parametrize(
    "target", ["/", "/heartbeat", "/card_auth_req?card_uid=DEADBEEF", "/card_auth_req"]
)
def test_over_http1_the_refused_connection_closes_after_its_answer(
    served: Served, target: str
) -> None:
    mark = served.mark()
    with served.client(COPIED, "127.0.0.2").http1() as connection:
        response = connection.request("GET", target)
        assert response.status == (400 if target == "/card_auth_req" else 401)
        assert response.header("connection") == "close"
        assert connection.closed_by_peer(CLOSE_BOUND)
    line = served.wait_since(mark, re.escape(INVALID_IDENTITY))[0]
    assert line.pri == PRI_ERROR


def test_over_http1_a_matching_certificate_keeps_its_connection(served: Served) -> None:
    with served.client(COPIED, "127.0.0.1").http1() as connection:
        for _ in range(2):
            response = connection.request("GET", "/heartbeat")
            assert response.status == 200
            assert response.header("connection") is None


def test_over_http2_the_refused_connection_gets_goaway_after_its_answer(served: Served) -> None:
    mark = served.mark()
    with served.client(COPIED, "127.0.0.2").http2() as connection:
        stream_id = connection.start("GET", "/heartbeat")
        status = None
        ended = False
        goaway = None
        deadline = time.monotonic() + CLOSE_BOUND
        while goaway is None or not ended:
            assert time.monotonic() < deadline, (status, ended, goaway)
            connection.sock.settimeout(deadline - time.monotonic())
            data = connection.sock.recv(65536)
            if not data:
                break
            for event in connection.conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived):
                    status = dict(event.headers)[":status"]
                elif isinstance(event, h2.events.StreamEnded):
                    ended = event.stream_id == stream_id
                elif isinstance(event, h2.events.ConnectionTerminated):
                    goaway = event
        assert (status, ended) == ("401", True)
        assert goaway is not None, "no GOAWAY"
        assert goaway.error_code == 0  # NO_ERROR
        assert goaway.last_stream_id == stream_id
        # Then the service closes the connection.
        assert watch_for_disconnect(connection.sock, CLOSE_BOUND).closed
    assert served.wait_since(mark, re.escape(INVALID_IDENTITY))


def test_over_http2_a_matching_certificate_keeps_its_connection(served: Served) -> None:
    with served.client(COPIED, "127.0.0.1").http2() as connection:
        for _ in range(2):
            assert connection.request("GET", "/heartbeat").status == 200
        assert connection.terminated is None


# The scenario: a service limited to 1024 descriptors, door-1 at 127.0.0.1 identified by
# one heartbeat, and its certificate copied to four other addresses, each of which opens as many
# connections as one address may hold.
DESCRIPTORS = 1024
PER_ADDRESS = DESCRIPTORS // 4
FOREIGN = [f"127.0.0.{n}" for n in range(2, 6)]
# A few connections per address make their request (refused, then closed); the rest keep their
# connection idle after the handshake, as long as the service lets them.
REQUESTING = 4
# Generous: a heartbeat normally takes milliseconds.
ANSWER_BOUND = 2.0
# Bounds the filling: stop once the service refuses this many connections in a row, or at the
# deadline.
REFUSALS_IN_A_ROW = 3
FILL_DEADLINE = 120.0


def _open_idle(served: Served, source_ip: str) -> H2Connection | None:
    """An HTTP/2 connection with the copied certificate, its handshake and preface done; None
    when the service refuses it or does not take it within a short time."""
    client = served.client(COPIED, source_ip)
    try:
        sock = client.connect(["h2"], timeout=2.0)
        connection = H2Connection(sock)
        # The service's SETTINGS: it has taken the connection on. A refused one ends here.
        sock.settimeout(2.0)
        data = sock.recv(65536)
        if not data:
            sock.close()
            return None
        connection.conn.receive_data(data)
        return connection
    except (OSError, ssl.SSLError, ConnectionClosed):
        return None


def _timed_heartbeat(served: Served) -> float:
    client = served.client(COPIED, "127.0.0.1")
    started = time.monotonic()
    try:
        with contextlib.closing(client.connect(timeout=10.0)) as sock:
            sock.sendall(
                b"GET /heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
            )
            head = sock.recv(64)
    except (OSError, ssl.SSLError) as error:
        raise AssertionError(f"the DCU was not served: {error!r}") from error
    took = time.monotonic() - started
    assert head.startswith(b"HTTP/1.1 200 "), head
    return took


def test_a_copied_certificate_on_four_addresses_leaves_room_for_the_dcu(ws: Workspace) -> None:
    raise_own_limit(len(FOREIGN) * PER_ADDRESS + 200)
    ws.write_config()
    with children_get_descriptor_limits(DESCRIPTORS, DESCRIPTORS):
        service = ws.start()
    service.wait_ready(ws.binary)
    wait_serving(ws, service)
    served = Served(ws, service)
    heartbeat(served, "door-1")

    held: list[H2Connection] = []
    refused_requests = 0
    try:
        refused_in_a_row = 0
        deadline = time.monotonic() + FILL_DEADLINE
        for index in range(PER_ADDRESS):
            for source_ip in FOREIGN:
                if refused_in_a_row >= REFUSALS_IN_A_ROW or time.monotonic() > deadline:
                    break
                connection = _open_idle(served, source_ip)
                if connection is None:
                    refused_in_a_row += 1
                    continue
                refused_in_a_row = 0
                if index < REQUESTING:
                    with connection:
                        assert connection.request("GET", "/heartbeat").status == 401
                        refused_requests += 1
                        assert watch_for_disconnect(connection.sock, CLOSE_BOUND).closed
                else:
                    held.append(connection)
        took = _timed_heartbeat(served)
    finally:
        for connection in held:
            connection.close()
    print(
        f"\n{len(FOREIGN)} addresses with a copied certificate: {refused_requests} requests "
        f"refused and closed, {len(held)} idle connections taken, "
        f"then the DCU's heartbeat on a new connection took {took:.3f} s"
    )
    assert refused_requests == len(FOREIGN) * REQUESTING
    assert took < ANSWER_BOUND
    # The foreign addresses got everything but the reserve: the descriptors ran short for them,
    # not for the DCU.
    assert len(held) > DESCRIPTORS // 2
    assert served.wait_since(0, r"^Connections from 127\.0\.0\.[2-5] refused: the last \d+ of "
                                r"\d+ connections are kept for identified clients$")
