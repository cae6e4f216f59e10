"""HTTP/2 header lists held to the size that the service announces, and HPACK's indexed references
kept from turning a few received bytes into a lot of decoding work. Each attack is refused cheaply
and leaves the service answering everybody else, the same connection included where it can."""

from __future__ import annotations

import os
import select
import ssl
import struct
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from https_client import (
    FLAG_END_HEADERS,
    FLAG_END_STREAM,
    FRAME_GOAWAY,
    FRAME_HEADERS,
    FRAME_SETTINGS,
    ConnectionClosed,
    Served,
    frame,
    header_block_frames,
)

HEADER_LIST_LIMIT = 8192  # SETTINGS_MAX_HEADER_LIST_SIZE that the service announces
FRAME_RST_STREAM = 0x3
ERROR_ENHANCE_YOUR_CALM = 0xB
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(FRAME_SETTINGS, 0, 0)

# --- Header lists over the announced size --------------------------------------------------------


def _list_size(headers: list[tuple[str, str]]) -> int:
    """The size of a request's header list as SETTINGS_MAX_HEADER_LIST_SIZE counts it, with the
    pseudo-headers that H2Connection adds."""
    pseudo = [(":method", "GET"), (":scheme", "https"), (":authority", "127.0.0.1")]
    return sum(len(name) + len(value) + 32 for name, value in pseudo + headers)


@dataclass(frozen=True)
class ListCase:
    path: str
    headers: list[tuple[str, str]] = field(default_factory=list)

    @property
    def size(self) -> int:
        return _list_size([(":path", self.path), *self.headers])


LIST_CASES = {
    "30 KB path": ListCase("/?" + "a" * 30_000),
    "250 small headers": ListCase("/", [(f"x-h{i}", "v" * 8) for i in range(250)]),
    "one byte over": ListCase("/?" + "a" * (HEADER_LIST_LIMIT - _list_size([(":path", "/?")]) + 1)),
}


@pytest.mark.parametrize("case", LIST_CASES.values(), ids=LIST_CASES.keys())
def test_header_list_over_the_announced_size_is_refused_and_the_connection_goes_on(
    served: Served, case: ListCase
) -> None:
    assert case.size > HEADER_LIST_LIMIT
    with served.client().http2() as connection:
        stream = connection.start("GET", case.path, case.headers)
        try:
            (response,) = connection.wait([stream])
            refused = response.status == 431
        except ConnectionClosed as closed:
            refused = f"stream {stream} reset" in str(closed)
        assert refused, "a request over the header list limit was served"
        assert connection.terminated is None
        response = connection.request("GET", "/heartbeat")
    assert response.status == 200, response


def test_header_list_at_the_announced_size_is_served(served: Served) -> None:
    path = "/?" + "a" * (HEADER_LIST_LIMIT - _list_size([(":path", "/?")]))
    assert _list_size([(":path", path)]) == HEADER_LIST_LIMIT
    with served.client().http2() as connection:
        response = connection.request("GET", path)
    assert (response.status, response.body) == (200, b"Hi DCU")


# --- HPACK expansion ------------------------------------------------------------------------------


def _hpack_integer(value: int, prefix_bits: int, first: int) -> bytes:
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out, value = bytearray([first | limit]), value - limit
    while value >= 128:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    out.append(value)
    return bytes(out)


# GET https://127.0.0.1/ : static table entries and a literal authority that is not indexed.
_GET_ROOT = b"\x82\x87\x84\x01\x09127.0.0.1"
_FIRST_DYNAMIC_ENTRY = 0x80 | 62  # an indexed reference to the newest dynamic table entry


def _add_table_entry(value_size: int) -> bytes:
    """A literal header that goes into the dynamic table (x-a: a...), as a new name."""
    return b"\x40\x03x-a" + _hpack_integer(value_size, 7, 0) + b"a" * value_size


@dataclass
class Seen:
    """What came back on a raw HTTP/2 connection."""

    reset_streams: dict[int, int] = field(default_factory=dict)  # stream -> error code
    answered_streams: set[int] = field(default_factory=set)  # those that got response HEADERS
    goaway_error: int | None = None
    closed: bool = False
    unread: bytearray = field(default_factory=bytearray)  # the start of a frame not yet whole


def _read_frames(sock: ssl.SSLSocket, seen: Seen, done, timeout: float) -> Seen:
    """Reads the service's frames into seen until done(seen), the end of the connection or the
    timeout."""
    buffer = seen.unread
    deadline = time.monotonic() + timeout
    while not done(seen):
        while len(buffer) >= 9 and len(buffer) >= 9 + int.from_bytes(buffer[:3], "big"):
            length = int.from_bytes(buffer[:3], "big")
            kind, stream_id = buffer[3], struct.unpack(">I", buffer[5:9])[0] & 0x7FFFFFFF
            payload = bytes(buffer[9 : 9 + length])
            del buffer[: 9 + length]
            if kind == FRAME_RST_STREAM:
                seen.reset_streams[stream_id] = struct.unpack(">I", payload)[0]
            elif kind == FRAME_HEADERS:
                seen.answered_streams.add(stream_id)
            elif kind == FRAME_GOAWAY:
                seen.goaway_error = struct.unpack(">I", payload[4:8])[0]
        if done(seen):
            break
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            break
        try:
            if not sock.pending() and not select.select([sock], [], [], remaining)[0]:
                continue
            data = sock.recv(65536)
        except (ConnectionError, ssl.SSLError):
            data = b""
        if not data:
            seen.closed = True
            break
        buffer += data
    return seen


def _stream_1_ended(seen: Seen) -> bool:
    return 1 in seen.reset_streams or 1 in seen.answered_streams or seen.goaway_error is not None


def _cpu_seconds(pid: int) -> float:
    """User and system CPU time the process has used so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# One request whose 131 KB header block (HEADERS and 7 CONTINUATIONs) names a 4 KB table entry
# over and over: about 130,000 headers of 4 KB each once decoded.
_EXPANSION_ROUNDS = 4
_EXPANSION_BLOCK_SIZE = 8 * 16384


def test_hpack_expansion_within_one_request_is_cut_off_cheaply(served: Served) -> None:
    head = _GET_ROOT + _add_table_entry(4000)
    block = head + bytes([_FIRST_DYNAMIC_ENTRY]) * (_EXPANSION_BLOCK_SIZE - len(head))
    request = header_block_frames(1, block)
    client = served.client()
    spent = 0.0
    for _ in range(_EXPANSION_ROUNDS):
        with client.connect(["h2"]) as sock:
            sock.sendall(PREFACE)
            before = _cpu_seconds(served.service.pid)
            sock.sendall(request)
            seen = _read_frames(sock, Seen(), _stream_1_ended, timeout=10)
            cpu = _cpu_seconds(served.service.pid) - before
        print(f"CPU for one expanding request: {cpu:.3f} s")
        spent += cpu
        assert 1 not in seen.answered_streams, "the expanding request was served"
        assert 1 in seen.reset_streams or seen.goaway_error is not None or seen.closed, seen
    assert spent / _EXPANSION_ROUNDS < 0.05, f"{spent / _EXPANSION_ROUNDS:.3f} s per request"
    assert served.client().get("/", http2=True).status == 200


def test_hpack_expansion_across_many_requests_ends_the_connection(served: Served) -> None:
    # Each request stays under the list limit: two references to a 3 KB entry, about 6 KB.
    streams = list(range(3, 3 + 2 * 200, 2))
    reference = bytes([_FIRST_DYNAMIC_ENTRY])
    first = header_block_frames(1, _GET_ROOT + _add_table_entry(3000) + reference)
    others = b"".join(header_block_frames(s, _GET_ROOT + reference * 2) for s in streams)
    bystander = served.client().http2()
    with served.client().connect(["h2"]) as sock:
        sock.sendall(PREFACE + first)
        seen = _read_frames(sock, Seen(), lambda s: 1 in s.answered_streams, timeout=10)
        assert 1 in seen.answered_streams, "a request well under the limit was not served"
        try:
            sock.sendall(others)
        except (ConnectionError, ssl.SSLError):
            pass  # cut off while sending: the outcome is read below
        seen = _read_frames(sock, seen, lambda s: s.closed, timeout=10)
    assert seen.goaway_error == ERROR_ENHANCE_YOUR_CALM, seen
    assert seen.closed
    assert len(seen.answered_streams) < len(streams) // 2, "most requests were decoded and served"
    response = bystander.request("GET", "/")
    bystander.close()
    assert (response.status, response.body) == (200, b"Hi DCU")


# --- Decoding time per connection -----------------------------------------------------------------

HEADER_BYTES_PER_SECOND = 4 * 1024 * 1024  # decoded header bytes one connection may cost
HEADER_BURST = 32 * 1024
OVER_BUDGET_GRACE = 1.0  # seconds a connection may stay past a budget, slowed, before it is cut off
# What the service may decode past its budget: everything in one read (a 16 KiB TLS record, about
# 100 of the requests below, 830 KB of header lists), since it checks the budget between reads.
ONE_READ_OF_DECODING = 64 * 16 * 1024


def _padded_request(stream_id: int, block: bytes, size: int) -> bytes:
    """A whole request in one HEADERS frame padded to size bytes, frame header included."""
    padding = size - 9 - 1 - len(block)
    assert 0 <= padding < 256
    flags = FLAG_END_STREAM | FLAG_END_HEADERS | 0x8  # PADDED
    return frame(FRAME_HEADERS, flags, stream_id, bytes([padding]) + block + b"\0" * padding)


def test_header_decoding_past_the_budget_is_slowed_to_its_rate(served: Served) -> None:
    # Each request names a 3950-byte table entry twice: an 8142-byte header list, just under the
    # list limit, from 160 received bytes, under the expansion bound. 64 requests are in flight.
    # The three batches are a burst that the budget holds back for well under the grace.
    entry, request_size, batch, batches = 3950, 160, 64, 3
    assert batch * batches * 8142 / HEADER_BYTES_PER_SECOND < OVER_BUDGET_GRACE / 2
    list_size = 2 * (3 + entry + 32) + _list_size([(":path", "/")])
    assert list_size <= HEADER_LIST_LIMIT and list_size / request_size < 64
    reference = bytes([_FIRST_DYNAMIC_ENTRY])
    first = header_block_frames(1, _GET_ROOT + _add_table_entry(entry))
    bystander = served.client("door-2@127.0.0.1").http2()
    with served.client().connect(["h2"]) as sock:
        sock.sendall(PREFACE + first)
        seen = _read_frames(sock, Seen(), lambda s: 1 in s.answered_streams, timeout=10)
        assert 1 in seen.answered_streams, "the request that fills the table was not served"
        started = time.monotonic()
        stream = 3
        for done in range(batch, batch * batches + 1, batch):
            requests = []
            for _ in range(batch):
                requests.append(_padded_request(stream, _GET_ROOT + reference * 2, request_size))
                stream += 2
            sock.sendall(b"".join(requests))
            seen = _read_frames(
                sock, seen, lambda s: len(s.answered_streams) > done or s.closed, timeout=30
            )
            if done == batch:
                # Slowed, not stopped: others are served meanwhile.
                response = bystander.request("GET", "/heartbeat")
        took = time.monotonic() - started
    bystander.close()
    assert (seen.closed, seen.goaway_error, seen.reset_streams) == (False, None, {}), seen
    assert len(seen.answered_streams) == 1 + batch * batches, "requests were left unanswered"
    decoded = batch * batches * list_size
    print(f"{decoded / 1e6:.1f} MB of header lists decoded in {took:.2f} s")
    # The service cannot have decoded more than its budget allowed in the time the client saw.
    assert decoded <= HEADER_BURST + ONE_READ_OF_DECODING + HEADER_BYTES_PER_SECOND * took, (
        f"{decoded / took / 1e6:.1f} MB/s decoded"
    )
    assert response.status == 200, response


# Two bombs that keep a connection past its budget. "expanding lists": the requests above, counted
# as their header lists are decoded. "blocks after a reset": each request's 131 KB header block
# names a 4 KB table entry once per byte; its list passes the limit at once and the stream is reset,
# but the rest of the block must still be decoded to keep the table in step, with no header seen.
# Each bomb: how many requests it keeps in flight, and its request on a given stream.
_BOMBS = {
    "expanding lists": (
        64,
        lambda stream: _padded_request(stream, _GET_ROOT + bytes([_FIRST_DYNAMIC_ENTRY]) * 2, 160),
    ),
    "blocks after a reset": (
        2,
        lambda stream: header_block_frames(
            stream,
            _GET_ROOT + bytes([_FIRST_DYNAMIC_ENTRY]) * (_EXPANSION_BLOCK_SIZE - len(_GET_ROOT)),
        ),
    ),
}


@pytest.mark.parametrize("bomb", _BOMBS.values(), ids=_BOMBS.keys())
def test_header_decoding_that_stays_past_the_budget_ends_the_connection(
    served: Served, bomb
) -> None:
    batch, request = bomb
    first = header_block_frames(1, _GET_ROOT + _add_table_entry(3950))
    bystander = served.client("door-2@127.0.0.1").http2()
    with served.client().connect(["h2"], timeout=30) as sock:
        sock.sendall(PREFACE + first)
        seen = _read_frames(sock, Seen(), lambda s: 1 in s.answered_streams, timeout=10)
        assert 1 in seen.answered_streams, "the request that fills the table was not served"
        started = time.monotonic()
        stream, sent, heartbeat = 3, 1, None
        while time.monotonic() < started + 10 * OVER_BUDGET_GRACE + 10:
            try:
                sock.sendall(b"".join(request(stream + 2 * n) for n in range(batch)))
            except (ConnectionError, ssl.SSLError, OSError):
                pass  # cut off while sending: the outcome is read below
            stream, sent = stream + 2 * batch, sent + batch
            seen = _read_frames(
                sock,
                seen,
                lambda s: len(s.answered_streams) + len(s.reset_streams) >= sent
                or s.goaway_error is not None
                or s.closed,
                timeout=30,
            )
            if heartbeat is None:
                # Others are served while the bomb goes on.
                heartbeat = bystander.request("GET", "/heartbeat")
            if seen.goaway_error is not None or seen.closed:
                break
        took = time.monotonic() - started
        seen = _read_frames(sock, seen, lambda s: s.closed, timeout=10)
    bystander.close()
    print(f"cut off after {took:.2f} s and {sent} requests")
    assert (seen.goaway_error, seen.closed) == (ERROR_ENHANCE_YOUR_CALM, True), seen
    assert heartbeat is not None and heartbeat.status == 200, heartbeat
