"""The HTTPS front end seen from outside: TLS with required client certificates, protocol
negotiation, HTTP/1.1 and HTTP/2 with several real clients, the access log line, the answers to
requests that match no route, connection timeouts, and clients that misbehave."""

from __future__ import annotations

import re
import shutil
import socket
import ssl
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from https_client import (
    FRAME_HEADERS,
    FRAME_SETTINGS,
    DcuClient,
    H2Connection,
    Http1Connection,
    Identity,
    Response,
    Served,
    access_line_pattern,
    frame,
    handshake_refused,
    open_tls,
    rst_stream,
    tls_context,
    watch_for_disconnect,
)
from syslog_collector import PRI_DEBUG, PRI_INFO

IDENTIFIED = [
    (PRI_DEBUG, "CN[1] 127.0.0.1 == 127.0.0.1"),
    (PRI_DEBUG, "DCU id_string: 'door-1'"),
]


def access_regex(
    port: int,
    request_line: str,
    status: int,
    size: int,
    referer: str = "-",
    user_agent: str = "-",
    ip: str = "127.0.0.1",
) -> str:
    fixed = f'{ip}:{port} "{request_line}" {status} {size} "{referer}" "{user_agent}" '
    return "^" + re.escape(fixed) + r"\d+\.\d{6}$"


def pri_and_text(lines) -> list[tuple[int, str]]:
    return [(line.pri, line.message) for line in lines]


# --- Real clients ------------------------------------------------------------------------------


def _curl_version() -> str:
    return subprocess.run(["curl", "--version"], capture_output=True, text=True).stdout.split()[1]


def curl_get(client: DcuClient, target: str, http2: bool, scratch: Path) -> Response:
    """One GET with the curl command line tool; its own User-Agent header stays in."""
    headers_file, body_file = scratch / "headers", scratch / "body"
    result = subprocess.run(
        [
            "curl", "-sS", "--noproxy", "*", "--http2" if http2 else "--http1.1",
            "--cert", str(client.identity.cert), "--key", str(client.identity.key),
            "--cacert", str(client.ca_file), "-D", str(headers_file), "-o", str(body_file),
            "-w", "%{http_code} %{http_version} %{local_port}",
            f"https://127.0.0.1:{client.port}{target}",
        ],
        capture_output=True, text=True, timeout=30, env={"PATH": "/usr/bin:/bin"},
    )
    assert result.returncode == 0, result.stderr
    status, version, local_port = result.stdout.split()
    headers = []
    for line in headers_file.read_text("latin-1").splitlines()[1:]:
        name, _, value = line.partition(":")
        if name:
            headers.append((name.strip().lower(), value.strip()))
    body = body_file.read_bytes()
    return Response(int(status), headers, body, f"HTTP/{version}", int(local_port))


CLIENTS = ["python-http1.1", "python-h2", "curl-http1.1", "curl-http2"]


@pytest.mark.parametrize("kind", CLIENTS)
def test_root_greets_an_identified_dcu(served: Served, kind: str, tmp_path: Path) -> None:
    client = served.client()
    mark = served.mark()
    http2 = kind.endswith(("h2", "http2"))
    if kind.startswith("curl"):
        if shutil.which("curl") is None:
            pytest.skip("curl is not installed")
        response = curl_get(client, "/", http2, tmp_path)
        user_agent = f"curl/{_curl_version()}"
    else:
        response = client.get("/", http2=http2)
        user_agent = "-"

    assert response.version == ("HTTP/2" if http2 else "HTTP/1.1")
    assert (response.status, response.body) == (200, b"Hi DCU")
    assert response.header("content-type") is None
    lines = served.request_lines(mark, response)
    version = "HTTP/2.0" if http2 else "HTTP/1.1"
    assert lines[-1].pri == PRI_INFO
    assert re.fullmatch(
        access_regex(response.client_port, f"GET / {version}", 200, 6, user_agent=user_agent),
        lines[-1].message,
    ), lines[-1].message
    assert pri_and_text(lines[:-1]) == IDENTIFIED


@dataclass(frozen=True)
class AccessCase:
    target: str
    headers: list[tuple[str, bytes]] = field(default_factory=list)
    request_line: str = "GET / HTTP/1.1"
    referer: str = "-"
    user_agent: str = "-"


ACCESS_CASES = {
    "query shown after the path": AccessCase(
        "/?a=1&b=x%20y", request_line="GET /?a=1&b=x%20y HTTP/1.1"
    ),
    "empty query not shown": AccessCase("/?"),
    "referer and user agent": AccessCase(
        "/",
        [("Referer", b"https://door.example/x?y=1"), ("User-Agent", b"dcu-fw/1.2 (rev b)")],
        referer="https://door.example/x?y=1",
        user_agent="dcu-fw/1.2 (rev b)",
    ),
    "tab is printable enough": AccessCase("/", [("User-Agent", b"a\tb")], user_agent="a\tb"),
    "non-ASCII referer and user agent": AccessCase(
        "/", [("Referer", b"caf\xc3\xa9"), ("User-Agent", b"\xffdcu")]
    ),
    # Nothing sits in front of an endpoint with client certificates: the peer is the client.
    "X-Forwarded-For ignored": AccessCase("/", [("X-Forwarded-For", b"192.0.2.7, 10.0.0.1")]),
    "Forwarded ignored": AccessCase("/", [("Forwarded", b"for=192.0.2.9;proto=https")]),
}


@pytest.mark.parametrize("case", ACCESS_CASES.values(), ids=ACCESS_CASES.keys())
def test_access_line_items(served: Served, case: AccessCase) -> None:
    mark = served.mark()
    with served.client().http1() as connection:
        response = connection.request("GET", case.target, case.headers)
    assert (response.status, response.body) == (200, b"Hi DCU")
    line = served.request_lines(mark, response)[-1]
    expected = access_regex(
        response.client_port, case.request_line, 200, 6, case.referer, case.user_agent
    )
    assert re.fullmatch(expected, line.message), line.message


def test_access_line_shows_the_real_peer_address(served: Served) -> None:
    # From another loopback address, with a certificate naming that address.
    client = served.client("door-1@127.0.0.2", source_ip="127.0.0.2")
    mark = served.mark()
    response = client.get("/", headers=[("X-Forwarded-For", "127.0.0.1")])
    assert response.status == 200
    line = served.request_lines(mark, response, source_ip="127.0.0.2")[-1]
    assert re.fullmatch(
        access_regex(response.client_port, "GET / HTTP/1.1", 200, 6, ip="127.0.0.2"), line.message
    )


# --- TLS and protocol negotiation ------------------------------------------------------------

ALPN_CASES = {
    "h2 and http/1.1": (["h2", "http/1.1"], "h2"),
    "http/1.1 before h2": (["http/1.1", "h2"], "h2"),
    "only http/1.1": (["http/1.1"], "http/1.1"),
    "only another protocol": (["spdy/3.1"], None),
    "no ALPN at all": (None, None),
}


@pytest.mark.parametrize("offer, selected", ALPN_CASES.values(), ids=ALPN_CASES.keys())
def test_alpn_chooses_the_protocol(
    served: Served, offer: list[str] | None, selected: str | None
) -> None:
    client = served.client()
    mark = served.mark()
    sock = open_tls(served.port, client.context(offer))
    assert sock.selected_alpn_protocol() == selected
    if selected == "h2":
        with H2Connection(sock) as connection:
            response = connection.request("GET", "/")
    else:
        with Http1Connection(sock) as connection:
            response = connection.request("GET", "/")
    assert (response.status, response.body) == (200, b"Hi DCU")
    version = "HTTP/2.0" if selected == "h2" else "HTTP/1.1"
    lines = served.request_lines(mark, response)
    expected = access_regex(response.client_port, f"GET / {version}", 200, 6)
    assert re.fullmatch(expected, lines[-1].message), lines[-1].message
    # The same certificate reaches the request over either protocol.
    assert pri_and_text(lines[:-1]) == IDENTIFIED


REFUSED = {
    "no client certificate": lambda s: tls_context(s.ca_file, Identity.none()),
    "certificate from another CA": lambda s: tls_context(
        s.ca_file, s.clients.identity(s.ws.pki.dcu("door-1", ca=s.ws.pki.other_ca))
    ),
    "TLS 1.3 only": lambda s: tls_context(
        s.ca_file, s.client().identity, minimum_version=ssl.TLSVersion.TLSv1_3
    ),
}


@pytest.mark.parametrize("make_context", REFUSED.values(), ids=REFUSED.keys())
def test_refused_handshake_leaves_no_trace(served: Served, make_context) -> None:
    mark = served.mark()

    assert handshake_refused(served.port, make_context(served))

    # A request after it: the lines since the access line before it are its own alone.
    time.sleep(0.2)
    response = served.client().get("/")
    assert response.status == 200
    assert pri_and_text(served.request_lines(mark, response)[:-1]) == IDENTIFIED


# --- Routing -----------------------------------------------------------------------------------

UNROUTED = {
    "POST /heartbeat": ("POST", "/heartbeat", False),
    "HEAD /": ("HEAD", "/", False),
    "PUT /event": ("PUT", "/event?time=1&event=1&card_uid=A", False),
    "trailing slash": ("GET", "/heartbeat/", False),
    "other letter case": ("GET", "/Heartbeat", False),
    "unknown path": ("GET", "/nope", False),
    "h2 POST /heartbeat": ("POST", "/heartbeat", True),
    "h2 unknown path": ("GET", "/card_auth_req/x?card_uid=DEADBEEF", True),
}


@pytest.mark.parametrize("method, target, http2", UNROUTED.values(), ids=UNROUTED.keys())
def test_unrouted_requests_get_404_without_identification(
    served: Served, method: str, target: str, http2: bool
) -> None:
    # A certificate that would fail identification: no identification may take place at all.
    client = served.client("door-1@127.0.0.9")
    mark = served.mark()

    response = client.get(target, method=method, http2=http2)

    assert (response.status, response.body) == (404, b"")
    lines = served.request_lines(mark, response)
    version = "HTTP/2.0" if http2 else "HTTP/1.1"
    expected = access_regex(response.client_port, f"{method} {target} {version}", 404, 0)
    assert re.fullmatch(expected, lines[-1].message), lines[-1].message
    assert lines[:-1] == [], "a request that matches no route is only logged by the access log"


# --- Connections -------------------------------------------------------------------------------


def test_every_connection_makes_a_full_handshake(served: Served) -> None:
    # No session is resumed, so every connection proves its client certificate afresh.
    context = served.client().context(["http/1.1"])
    first = open_tls(served.port, context)
    with Http1Connection(first) as connection:
        assert connection.request("GET", "/").status == 200
        session = first.session
    raw = socket.create_connection(("127.0.0.1", served.port), timeout=5)
    second = context.wrap_socket(raw, server_hostname="127.0.0.1", session=session)
    with Http1Connection(second) as connection:
        assert connection.request("GET", "/").status == 200
        assert not second.session_reused


def test_keep_alive_serves_several_requests_on_one_connection(served: Served) -> None:
    mark = served.mark()
    with served.client().http1() as connection:
        first = connection.request("GET", "/")
        second = connection.request("GET", "/card_auth_req?card_uid=DEADBEEF")
        third = connection.request("GET", "/nope")
    assert (first.status, first.body) == (200, b"Hi DCU")
    assert (second.status, second.body) == (200, b'{"cmd":"granted","timeout":5}')
    assert (third.status, third.body) == (404, b"")
    access = served.wait_since(mark, access_line_pattern("127.0.0.1", first.client_port), count=3)
    statuses = [re.search(r'" (\d+) ', line.message).group(1) for line in access]
    assert statuses == ["200", "200", "404"]


def test_http2_serves_concurrent_streams_on_one_connection(served: Served) -> None:
    targets = {
        "/": (200, b"Hi DCU"),
        "/card_auth_req?card_uid=DEADBEEF": (200, b'{"cmd":"granted","timeout":5}'),
        "/card_auth_req?card_uid=CAFE": (200, b'{"cmd":"denied","timeout":null}'),
        "/event?time=1&event=2&card_uid=C": (200, b"OK"),
        "/nope": (404, b""),
        "/card_auth_req": (400, b"Query deserialize error: missing field `card_uid`"),
    }
    mark = served.mark()
    with served.client().http2() as connection:
        streams = [connection.start("GET", target) for target in targets]
        responses = connection.wait(streams)
    assert [(r.status, r.body) for r in responses] == list(targets.values())
    access = served.wait_since(
        mark, access_line_pattern("127.0.0.1", responses[0].client_port), count=len(targets)
    )
    assert all(" HTTP/2.0\" " in line.message for line in access)


def test_silent_http1_client_gets_408_after_five_seconds(served: Served) -> None:
    mark = served.mark()
    with served.client().http1() as connection:
        connected = time.monotonic()
        connection.sock.settimeout(10)
        response = connection.read_response()
        waited = time.monotonic() - connected
        closed = connection.closed_by_peer(timeout=6)
        port = connection.client_port
    assert response.status == 408
    assert response.body == b""
    assert 4.5 <= waited <= 7.5, f"408 after {waited:.2f} s"
    assert closed, "the connection is closed after the 408"
    # A request after the close: its access line follows any line the 408 left.
    assert served.request_lines(mark, served.client().get("/"))
    own = access_line_pattern("127.0.0.1", port)
    assert not [line for line in served.since(mark) if re.search(own, line.message)]


GOOD_START = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
BAD_REQUESTS = {
    "20 KiB header": (GOOD_START + b"X-Big: " + b"a" * 20480 + b"\r\n\r\n", 431),
    "not HTTP": (b"HELLO THERE\r\n\r\n", 400),
    "header without colon": (GOOD_START + b"broken header\r\n\r\n", 400),
    "two content lengths": (
        GOOD_START + b"Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400
    ),
}


@pytest.mark.parametrize("raw, status", BAD_REQUESTS.values(), ids=BAD_REQUESTS.keys())
def test_malformed_request_is_refused_and_others_still_served(
    served: Served, raw: bytes, status: int
) -> None:
    with served.client().http1() as connection:
        connection.send_raw(raw)
        response = connection.read_response()
        # Nothing after a request that could not be parsed can be trusted: the connection ends.
        closed = connection.closed_by_peer(timeout=5)
    assert (response.status, response.body) == (status, b"")
    assert closed
    assert served.client().get("/").status == 200


# --- HTTP/2 clients that flood the service -------------------------------------------------------


# A request header block in HPACK that leaves the dynamic table alone: GET and https from the
# static table, :path /nope and :authority 127.0.0.1 as literals without indexing.
_NOPE_HEADER_BLOCK = b"\x82\x87\x04\x05/nope\x01\x09127.0.0.1"
_END_HEADERS = 0x4


def _rapid_reset(connection: H2Connection, rounds: int) -> bytes:
    """Opens streams and cancels each at once (HEADERS then RST_STREAM), as fast as possible."""
    first = connection.conn.get_next_available_stream_id()
    return b"".join(
        frame(FRAME_HEADERS, _END_HEADERS, stream_id, _NOPE_HEADER_BLOCK) + rst_stream(stream_id)
        for stream_id in range(first, first + 2 * rounds, 2)
    )


def _settings_flood(connection: H2Connection, rounds: int) -> bytes:
    return frame(FRAME_SETTINGS, 0, 0) * rounds


# Enough SETTINGS (9 MB) that their acknowledgements overflow every buffer between the service and
# a client that does not read.
FLOODS = {"RST_STREAM rapid reset": (_rapid_reset, 5000), "SETTINGS": (_settings_flood, 1_000_000)}


@pytest.mark.parametrize("make_flood, rounds", FLOODS.values(), ids=FLOODS.keys())
def test_flooding_http2_client_is_disconnected_and_others_are_served(
    served: Served, make_flood, rounds: int
) -> None:
    bystander = served.client().http2()
    assert bystander.request("GET", "/").status == 200
    # The flooder reads nothing until it is done, through a small receive window.
    flooder = served.client().http2(receive_buffer=4096)
    payload = make_flood(flooder, rounds)

    flooder.sock.settimeout(1)  # a send stuck this long: the service no longer reads
    try:
        for start in range(0, len(payload), 16384):
            flooder.sock.sendall(payload[start : start + 16384])
    except (ConnectionError, ssl.SSLError, socket.timeout):
        pass  # cut off mid-flood, or no longer read: the outcome is watched for below
    outcome = watch_for_disconnect(flooder.sock, timeout=10)
    flooder.close()

    assert outcome.happened, f"flooder still connected after {outcome.frames_seen} frames"
    response = bystander.request("GET", "/")
    bystander.close()
    assert (response.status, response.body) == (200, b"Hi DCU")
    assert served.client().get("/", http2=True).status == 200
