"""Text a peer controls (its certificate's common name, the request target, Referer and
User-Agent) reaches the system log as one escaped line per record, over a datagram /dev/log and
over a stream one, where records are only told apart by their terminators."""

from __future__ import annotations

import os
import re
import socket
import threading
import time
from pathlib import Path

from https_client import ClientFactory, Served, access_line_pattern
from service_runner import Workspace
from syslog_collector import PRI_DEBUG, PRI_ERROR, PRI_INFO

FORGED = "DCU door-3 is UP"
# A common name that tries every way out of its line: CR, LF and NUL, each followed by a whole
# record of the service's own form that announces door-3.
HOSTILE_ID = (
    "x\r\n<14>Jan  1 00:00:00 ostiar[0]: " + FORGED
    + "\x00<14>Jan  1 00:00:00 ostiar[0]: " + FORGED + '\\"'
)
HOSTILE_CN = HOSTILE_ID + "@127.0.0.1"
ESCAPED_ID = (
    "x\\x0d\\x0a<14>Jan  1 00:00:00 ostiar[0]: " + FORGED
    + "\\x00<14>Jan  1 00:00:00 ostiar[0]: " + FORGED + '\\\\\\"'
)
CONTROL = re.compile(r"[\x00-\x1f\x7f]")


# What an unconfigured DCU's heartbeat logs before its access line.
EXPECTED_LINES = [
    (PRI_DEBUG, "CN[1] 127.0.0.1 == 127.0.0.1"),
    (PRI_DEBUG, f"DCU id_string: '{ESCAPED_ID}'"),
    (PRI_ERROR, f"DCU {ESCAPED_ID} without configuration contacted server"),
]
RECORD_HEAD = re.compile(rb"<\d{1,3}>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d ostiar\[0\]: ")


def test_hostile_common_name_is_one_escaped_line_per_record(served: Served) -> None:
    client = served.client(HOSTILE_CN)
    mark = served.mark()

    response = client.get("/heartbeat")

    assert response.status == 401
    lines = served.request_lines(mark, response)
    assert [(line.pri, line.message) for line in lines[:-1]] == EXPECTED_LINES
    for line in lines:
        assert not CONTROL.search(line.message), line.raw
    assert FORGED not in [line.message for line in served.ws.log.lines()]


class StreamLog:
    """A system log daemon on a stream socket. Records are cut at NUL and at LF, as a stream
    reader such as syslog-ng's does, so a line break inside a message would make a second one."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(os.fspath(path))
        self._listener.listen(8)
        self._data = bytearray()
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="stream-log", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        self._listener.settimeout(0.1)
        connections: list[socket.socket] = []
        while not self._stop.is_set():
            try:
                connection, _ = self._listener.accept()
                connection.setblocking(False)
                connections.append(connection)
            except TimeoutError:
                pass
            for connection in connections:
                try:
                    chunk = connection.recv(1 << 16)
                except BlockingIOError:
                    continue
                with self._lock:
                    self._data += chunk
        for connection in connections:
            connection.close()

    def records(self) -> list[bytes]:
        with self._lock:
            data = bytes(self._data)
        return [record for record in re.split(rb"[\x00\n]", data) if record]

    def messages(self) -> list[str]:
        return [record.decode("utf-8", "replace").partition("ostiar[0]: ")[2]
                for record in self.records()]

    def wait_for(self, pattern: str, timeout: float) -> None:
        deadline = time.monotonic() + timeout
        while not any(re.search(pattern, message) for message in self.messages()):
            assert time.monotonic() < deadline, f"no {pattern!r} in {self.records()}"
            time.sleep(0.02)

    def close(self) -> None:
        self._stop.set()
        self._thread.join(timeout=5)
        self._listener.close()


def test_hostile_common_name_forges_no_record_over_a_stream_log(ws: Workspace) -> None:
    log = StreamLog(ws.root / "stream.sock")
    try:
        service = ws.start(socket_path=log.path)
        service.wait_ready(ws.binary)
        log.wait_for(r'^Starting ".*" service on ', timeout=10)
        clients = ClientFactory(ws.root / "clients", ws.port, ws.work_dir / "ca" / "ca.crt")

        response = clients(ws.pki.client(HOSTILE_CN)).get("/heartbeat")

        assert response.status == 401
        log.wait_for(access_line_pattern("127.0.0.1", response.client_port), timeout=5)
        for record in log.records():
            assert RECORD_HEAD.match(record), f"a record cut out of another: {record!r}"
        messages = log.messages()
        assert FORGED not in messages
        for _, text in EXPECTED_LINES:
            assert text in messages, messages
    finally:
        log.close()


def _raw_request(client, request: bytes) -> tuple[int, int]:
    """Sends request bytes as they stand; returns (status, client port)."""
    with client.http1() as connection:
        connection.send_raw(request)
        response = connection.read_response()
        return response.status, connection.client_port


ACCESS_CASES = {
    "quote in the target": (
        b'GET /nowhere"x?q="1" HTTP/1.1\r\nHost: a\r\n\r\n',
        '"GET /nowhere\\"x?q=\\"1\\" HTTP/1.1" 404 0 "-" "-" ',
    ),
    "bytes 0x80 to 0xFF in the target": (
        b"GET /caf\xe9\xff?x=\x80 HTTP/1.1\r\nHost: a\r\n\r\n",
        '"GET /caf\\xe9\\xff?x=\\x80 HTTP/1.1" 404 0 "-" "-" ',
    ),
    "valid UTF-8 in the target stays": (
        b"GET /t\xc3\xbcr HTTP/1.1\r\nHost: a\r\n\r\n",
        '"GET /t\u00fcr HTTP/1.1" 404 0 "-" "-" ',
    ),
    "quotes and backslash in Referer and User-Agent": (
        b'GET /x HTTP/1.1\r\nHost: a\r\nReferer: a" "b\r\nUser-Agent: ua\\"\r\n\r\n',
        '"GET /x HTTP/1.1" 404 0 "a\\" \\"b" "ua\\\\\\"" ',
    ),
}


def test_access_log_fields_stay_quoted_and_utf8(served: Served) -> None:
    client = served.client("door-1@127.0.0.1")
    for name, (request, expected) in ACCESS_CASES.items():
        mark = served.mark()
        status, port = _raw_request(client, request)
        assert status == 404, name
        line = served.wait_since(mark, access_line_pattern("127.0.0.1", port))[-1]
        assert line.pri == PRI_INFO
        line.raw.decode("utf-8")  # the whole line is UTF-8
        prefix = f"127.0.0.1:{port} "
        assert line.message.startswith(prefix + expected), (name, line.message)
        assert re.fullmatch(r"\d+\.\d{6}", line.message[len(prefix + expected):]), line.message
