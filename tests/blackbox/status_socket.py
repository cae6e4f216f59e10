"""A client of the service's status socket: raw HTTP/1.1 over a Unix stream socket, so that the
tests see exactly what the service writes. Every call also takes a ("127.0.0.1", port) pair for
the TCP listener of the metrics."""

from __future__ import annotations

import json
import socket
import time
from dataclasses import dataclass
from pathlib import Path

from prometheus_client.parser import text_string_to_metric_families


@dataclass(frozen=True)
class StatusResponse:
    status: int
    headers: dict[str, str]  # names in lower case
    body: bytes

    def json(self):
        return json.loads(self.body)


Target = Path | tuple[str, int]


def connect(target: Target) -> socket.socket:
    """A connected socket: Unix for a path, TCP for an address and port."""
    if isinstance(target, tuple):
        return socket.create_connection(target, timeout=10)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(str(target))
    return sock


def request(path: Target, raw: bytes, timeout: float = 10.0) -> bytes:
    """Sends raw bytes and reads until the service closes the connection."""
    with connect(path) as sock:
        sock.settimeout(timeout)
        sock.sendall(raw)
        chunks = []
        while chunk := sock.recv(65536):
            chunks.append(chunk)
        return b"".join(chunks)


def parse_response(data: bytes) -> StatusResponse:
    head, separator, body = data.partition(b"\r\n\r\n")
    assert separator, f"incomplete answer: {data!r}"
    lines = head.decode("latin-1").split("\r\n")
    version, status, *_ = lines[0].split(" ")
    assert version == "HTTP/1.1", lines[0]
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    assert int(headers["content-length"]) == len(body), (headers, body)
    return StatusResponse(int(status), headers, body)


def get(path: Target, target: str, method: str = "GET") -> StatusResponse:
    raw = f"{method} {target} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()
    return parse_response(request(path, raw))


def dcus(path: Path) -> list[dict]:
    response = get(path, "/dcus")
    assert response.status == 200, response
    assert response.headers["content-type"] == "application/json"
    return response.json()


def states(path: Path) -> dict[str, str]:
    return {entry["id"]: entry["state"] for entry in dcus(path)}


def metrics(path: Target) -> dict[tuple[str, tuple[tuple[str, str], ...]], float]:
    """Every sample as (name, sorted labels) -> value, read with the exposition format's own
    parser, so that a malformed line fails."""
    response = get(path, "/metrics")
    assert response.status == 200, response
    assert response.headers["content-type"].startswith("text/plain; version=0.0.4")
    samples = {}
    for family in text_string_to_metric_families(response.body.decode()):
        for sample in family.samples:
            samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return samples


def sample(samples: dict, name: str, **labels: str) -> float:
    return samples.get((name, tuple(sorted(labels.items()))), 0.0)


def wait_for_states(path: Path, expected: dict[str, str], timeout: float) -> None:
    deadline = time.monotonic() + timeout
    while (seen := states(path)) != expected:
        assert time.monotonic() < deadline, f"states {seen}, expected {expected}"
        time.sleep(0.5)
