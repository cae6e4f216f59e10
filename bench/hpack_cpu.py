"""The service's CPU while authenticated clients send HPACK bombs over HTTP/2, and what a DCU's
heartbeats take meanwhile.

Each bombing connection puts a header of almost 4 KB into the HPACK dynamic table once (it never
acknowledges the service's SETTINGS, so the table of the protocol's default size stays usable),
then sends requests made of static-table references and two 1-byte references to that entry,
padded so that the decoded bytes stay under the service's bound per received byte: about 8 KB of
header list, just under the list limit, from 160 bytes ("lists", 64 requests in flight). Or each
request is a 131 KB header block (HEADERS and 7 CONTINUATIONs) of 1-byte references to the entry
("blocks", 2 in flight): its list is over the limit at once and the stream is reset, but the rest of
the block is still decoded, one header per byte, to keep the table in step. It sends as fast as the
connection allows and opens a new connection when one is closed. Meanwhile DCU door-1 sends a
heartbeat over a fresh HTTP/1.1 connection every 0.1 s.

Prints the service's CPU seconds (utime + stime from /proc) over the bombing, the requests the
bombers got answered or reset, the connections they opened and the heartbeats' p50 and p99, after
a quiet phase for comparison.

usage: bench/hpack_cpu.py [OSTIAR_BINARY] [--seconds N] [--connections N] [--bomb lists|blocks]
       (root; loopback only)
"""

from __future__ import annotations

import argparse
import os
import select
import ssl
import statistics
import struct
import threading
import time
from pathlib import Path

from blackbox_service import running_service, service_binary
from https_client import DcuClient, frame, header_block_frames

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
FRAME_DATA, FRAME_HEADERS, FRAME_RST_STREAM, FRAME_SETTINGS = 0x0, 0x1, 0x3, 0x4
FRAME_GOAWAY, FRAME_WINDOW_UPDATE = 0x7, 0x8
FLAG_END_STREAM, FLAG_END_HEADERS, FLAG_PADDED = 0x1, 0x4, 0x8
ENTRY_SIZE = 3950  # two references and the pseudo-headers: 8142 bytes, under the 8192 limit
REQUEST_SIZE = 160  # received bytes per request, frame header and padding included
IN_FLIGHT = 64
BLOCK_SIZE = 8 * 16384  # a HEADERS frame and the 7 CONTINUATIONs that the service accepts
BLOCKS_IN_FLIGHT = 2
GET_ROOT = b"\x82\x87\x84\x01\x09127.0.0.1"  # GET https://127.0.0.1/
NEWEST_ENTRY = bytes([0x80 | 62])


def hpack_integer(value: int, prefix_bits: int, first: int) -> bytes:
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out, value = bytearray([first | limit]), value - limit
    while value >= 128:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    out.append(value)
    return bytes(out)


def request_frame(stream_id: int, block: bytes, size: int = 0) -> bytes:
    """One HEADERS frame that ends its stream, padded to size bytes in all when size is given."""
    flags = FLAG_END_STREAM | FLAG_END_HEADERS
    if size:
        padding = size - 9 - 1 - len(block)
        assert 0 <= padding < 256
        return frame(FRAME_HEADERS, flags | FLAG_PADDED, stream_id,
                     bytes([padding]) + block + b"\0" * padding)
    return frame(FRAME_HEADERS, flags, stream_id, block)


BOMBS = {
    "lists": (IN_FLIGHT, lambda stream_id: request_frame(
        stream_id, GET_ROOT + NEWEST_ENTRY * 2, REQUEST_SIZE)),
    "blocks": (BLOCKS_IN_FLIGHT, lambda stream_id: header_block_frames(
        stream_id, GET_ROOT + NEWEST_ENTRY * (BLOCK_SIZE - len(GET_ROOT)))),
}


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Bomber(threading.Thread):
    def __init__(self, client: DcuClient, until: float, bomb: str) -> None:
        super().__init__(daemon=True)
        self.client = client
        self.until = until
        self.in_flight, self.request = BOMBS[bomb]
        self.answered = 0
        self.reset = 0
        self.connections = 0

    def run(self) -> None:
        while time.monotonic() < self.until:
            try:
                self._one_connection()
            except (ConnectionError, ssl.SSLError, OSError):
                pass  # closed by the service: open the next one

    def _one_connection(self) -> None:
        self.connections += 1
        with self.client.connect(["h2"], timeout=10) as sock:
            entry = b"\x40\x03x-a" + hpack_integer(ENTRY_SIZE, 7, 0) + b"a" * ENTRY_SIZE
            sock.sendall(PREFACE + frame(FRAME_SETTINGS, 0, 0)
                         + frame(FRAME_WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 30))
                         + request_frame(1, GET_ROOT + entry))
            buffer = bytearray()
            if not self._read_ends(sock, buffer, 1):
                return
            stream_id = 3
            while time.monotonic() < self.until:
                batch = []
                for _ in range(self.in_flight):
                    batch.append(self.request(stream_id))
                    stream_id += 2
                sock.sendall(b"".join(batch))
                if not self._read_ends(sock, buffer, self.in_flight):
                    return

    def _read_ends(self, sock: ssl.SSLSocket, buffer: bytearray, wanted: int) -> bool:
        """Reads until wanted streams have ended; False when the connection ended."""
        ended = 0
        while ended < wanted:
            while len(buffer) >= 9 and len(buffer) >= 9 + int.from_bytes(buffer[:3], "big"):
                length, kind, flags = int.from_bytes(buffer[:3], "big"), buffer[3], buffer[4]
                del buffer[: 9 + length]
                if kind == FRAME_GOAWAY:
                    return False
                if kind == FRAME_RST_STREAM or (
                    kind in (FRAME_HEADERS, FRAME_DATA) and flags & FLAG_END_STREAM
                ):
                    ended += 1
                    self.answered += kind != FRAME_RST_STREAM
                    self.reset += kind == FRAME_RST_STREAM
            if ended >= wanted:
                break
            remaining = self.until + 5 - time.monotonic()
            if remaining <= 0:
                return False
            if not sock.pending() and not select.select([sock], [], [], remaining)[0]:
                return False
            data = sock.recv(65536)
            if not data:
                return False
            buffer += data
        return True


def heartbeats(client: DcuClient, seconds: float) -> list[float]:
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        started = time.monotonic()
        status = client.get("/heartbeat").status
        times.append(time.monotonic() - started)
        assert status == 200, status
        time.sleep(0.1)
    return times


def percentiles(times: list[float]) -> str:
    cuts = statistics.quantiles(times, n=100)
    return f"p50 {cuts[49] * 1000:.1f} ms, p99 {cuts[98] * 1000:.1f} ms ({len(times)} heartbeats)"


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?")
    parser.add_argument("--seconds", type=float, default=15.0)
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--bomb", choices=BOMBS.keys(), default="lists")
    arguments = parser.parse_args()
    with running_service(service_binary(arguments.binary)) as served:
        dcu = served.client("door-1@127.0.0.1")
        pid = served.service.pid
        before = cpu_seconds(pid)
        quiet = heartbeats(dcu, 5.0)
        quiet_cpu = cpu_seconds(pid) - before
        print(f"quiet, 5 s: service CPU {quiet_cpu:.2f} s; DCU {percentiles(quiet)}")

        until = time.monotonic() + arguments.seconds
        bombers = [Bomber(served.client(f"bomber-{n}@127.0.0.1"), until, arguments.bomb)
                   for n in range(arguments.connections)]
        before = cpu_seconds(pid)
        started = time.monotonic()
        for bomber in bombers:
            bomber.start()
        loaded = heartbeats(dcu, arguments.seconds)
        for bomber in bombers:
            bomber.join()
        spent, took = cpu_seconds(pid) - before, time.monotonic() - started
        answered = sum(b.answered for b in bombers)
        reset = sum(b.reset for b in bombers)
        opened = sum(b.connections for b in bombers)
        if arguments.bomb == "lists":
            list_size = 2 * (ENTRY_SIZE + 3 + 32) + 172
            work = f"about {answered * list_size / 1e6:.0f} MB of header lists"
        else:
            work = f"about {reset * BLOCK_SIZE / 1e6:.0f} million headers"
        print(f"{arguments.connections} bombing connections ({arguments.bomb}), {took:.1f} s: "
              f"service CPU {spent:.2f} s ({spent / took:.0%} of a core); {answered} bomb requests "
              f"answered, {reset} reset ({work} decoded) over {opened} connections; "
              f"DCU {percentiles(loaded)}")


if __name__ == "__main__":
    main()
