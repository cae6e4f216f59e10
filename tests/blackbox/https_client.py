"""HTTPS clients for the black-box tests: HTTP/1.1 over python's ssl, HTTP/2 with python3-h2 over
ssl, and raw HTTP/2 frames for the misbehaving clients. All of them speak to 127.0.0.1 only,
present a client certificate (or none, on purpose) and check the service's own certificate against
the installation's CA.

A connection can be opened from any loopback source address (127.0.0.2, say): Linux routes the
whole of 127.0.0.0/8 to the loopback interface, so the service sees that address as the peer.
"""

from __future__ import annotations

import re
import select
import signal
import socket
import ssl
import struct
import time
from dataclasses import dataclass
from pathlib import Path

import h2.config
import h2.connection
import h2.events
import pytest

SERVER_IP = "127.0.0.1"
DEFAULT_TIMEOUT = 10.0


class ConnectionClosed(Exception):
    """The service closed the connection before the response was complete."""


@dataclass(frozen=True)
class Response:
    status: int
    headers: list[tuple[str, str]]  # names in lower case, in the order received
    body: bytes
    version: str  # "HTTP/1.1" or "HTTP/2"
    client_port: int  # the local port of the connection, as the service sees the peer

    def header(self, name: str) -> str | None:
        values = self.header_values(name)
        return values[0] if values else None

    def header_values(self, name: str) -> list[str]:
        name = name.lower()
        return [value for key, value in self.headers if key == name]


@dataclass(frozen=True)
class Identity:
    """The files of one client certificate; cert None means the client presents none."""

    cert: Path | None
    key: Path | None

    @staticmethod
    def none() -> Identity:
        return Identity(None, None)


def tls_context(
    ca_file: Path,
    identity: Identity,
    alpn: list[str] | None = None,
    minimum_version: ssl.TLSVersion | None = None,
) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(cafile=str(ca_file))
    context.check_hostname = True  # the service's certificate names 127.0.0.1
    if identity.cert is not None:
        context.load_cert_chain(str(identity.cert), str(identity.key))
    if alpn:
        context.set_alpn_protocols(alpn)
    if minimum_version is not None:
        context.minimum_version = minimum_version
    return context


def open_tls(
    port: int,
    context: ssl.SSLContext,
    source_ip: str = SERVER_IP,
    timeout: float = DEFAULT_TIMEOUT,
    receive_buffer: int | None = None,
) -> ssl.SSLSocket:
    """A TCP connection from source_ip to the service with the TLS handshake done; raises what
    the handshake raises (ssl.SSLError, ConnectionResetError) when the service refuses it.
    receive_buffer: a fixed, small SO_RCVBUF, for a client that means not to keep up."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        if receive_buffer is not None:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        raw.settimeout(timeout)
        raw.bind((source_ip, 0))
        raw.connect((SERVER_IP, port))
        return context.wrap_socket(raw, server_hostname=SERVER_IP)
    except BaseException:
        raw.close()
        raise


def handshake_refused(port: int, context: ssl.SSLContext, timeout: float = DEFAULT_TIMEOUT) -> bool:
    """True when the service ends the handshake with an alert or by closing the connection. With
    TLS 1.2 the client learns the verdict on its certificate before the handshake completes; a
    TLS 1.3 client would only see it at its first read, so read once as well."""
    try:
        sock = open_tls(port, context, timeout=timeout)
    except (ssl.SSLError, ConnectionError):
        return True
    try:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        return sock.recv(1) == b""
    except (ssl.SSLError, ConnectionError):
        return True
    except TimeoutError:
        return False  # connected, and kept waiting
    finally:
        sock.close()


class Http1Connection:
    """One HTTP/1.1 connection; requests are sent one after another on it."""

    def __init__(self, sock: ssl.SSLSocket) -> None:
        self.sock = sock
        self._buffer = b""

    @property
    def client_port(self) -> int:
        return self.sock.getsockname()[1]

    def close(self) -> None:
        self.sock.close()

    def __enter__(self) -> Http1Connection:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def send_raw(self, data: bytes) -> None:
        self.sock.sendall(data)

    def request(
        self,
        method: str,
        target: str,
        headers: list[tuple[str, str | bytes]] | None = None,
        body: bytes = b"",
    ) -> Response:
        lines = [f"{method} {target} HTTP/1.1".encode(), b"Host: 127.0.0.1"]
        for name, value in headers or []:
            raw_value = value if isinstance(value, bytes) else value.encode()
            lines.append(name.encode() + b": " + raw_value)
        if body:
            lines.append(f"Content-Length: {len(body)}".encode())
        self.send_raw(b"\r\n".join(lines) + b"\r\n\r\n" + body)
        return self.read_response(head=method == "HEAD")

    def _fill(self) -> None:
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError as error:
            raise ConnectionClosed(f"reset: {error}") from error
        if not data:
            raise ConnectionClosed(f"closed after {self._buffer!r}")
        self._buffer += data

    def _read_until(self, marker: bytes) -> bytes:
        while marker not in self._buffer:
            self._fill()
        head, _, self._buffer = self._buffer.partition(marker)
        return head

    def _read_exactly(self, size: int) -> bytes:
        while len(self._buffer) < size:
            self._fill()
        data, self._buffer = self._buffer[:size], self._buffer[size:]
        return data

    def _read_to_close(self) -> bytes:
        while True:
            try:
                self._fill()
            except ConnectionClosed:
                data, self._buffer = self._buffer, b""
                return data

    def read_response(self, head: bool = False) -> Response:
        status_line, *header_lines = self._read_until(b"\r\n\r\n").split(b"\r\n")
        version, status, _ = (status_line.decode("latin-1") + " ").split(" ", 2)
        headers = []
        for line in header_lines:
            name, _, value = line.decode("latin-1").partition(":")
            headers.append((name.strip().lower(), value.strip()))
        response = Response(int(status), headers, b"", version, self.client_port)
        length = response.header("content-length")
        if head or response.status in (204, 304) or 100 <= response.status < 200:
            body = b""
        elif (response.header("transfer-encoding") or "").lower() == "chunked":
            body = self._read_chunked()
        elif length is not None:
            body = self._read_exactly(int(length))
        else:
            body = self._read_to_close()
        return Response(response.status, headers, body, version, self.client_port)

    def _read_chunked(self) -> bytes:
        body = b""
        while True:
            size = int(self._read_until(b"\r\n").split(b";")[0], 16)
            if size == 0:
                self._read_until(b"\r\n")  # no trailers expected
                return body
            body += self._read_exactly(size)
            self._read_until(b"\r\n")

    def closed_by_peer(self, timeout: float) -> bool:
        """Waits up to timeout for the service to close the connection; anything it sends
        meanwhile is discarded."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return False
            self.sock.settimeout(remaining)
            try:
                if not self.sock.recv(65536):
                    return True
            except (socket.timeout, TimeoutError):
                return False
            except (ConnectionError, ssl.SSLError):
                return True


class H2Connection:
    """One HTTP/2 connection driven by python3-h2; several requests can be in flight at once."""

    def __init__(self, sock: ssl.SSLSocket) -> None:
        self.sock = sock
        self.conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
        )
        self.conn.initiate_connection()
        self._flush()
        self.terminated: h2.events.ConnectionTerminated | None = None

    @property
    def client_port(self) -> int:
        return self.sock.getsockname()[1]

    def close(self) -> None:
        self.sock.close()

    def __enter__(self) -> H2Connection:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _flush(self) -> None:
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def start(self, method: str, target: str, headers: list[tuple[str, str]] | None = None) -> int:
        stream_id = self.conn.get_next_available_stream_id()
        request_headers = [
            (":method", method),
            (":scheme", "https"),
            (":authority", f"{SERVER_IP}"),
            (":path", target),
            *(headers or []),
        ]
        self.conn.send_headers(stream_id, request_headers, end_stream=True)
        self._flush()
        return stream_id

    def request(
        self, method: str, target: str, headers: list[tuple[str, str]] | None = None
    ) -> Response:
        return self.wait([self.start(method, target, headers)])[0]

    def wait(self, stream_ids: list[int]) -> list[Response]:
        """The responses of the given streams, in the order of stream_ids."""
        heads: dict[int, list[tuple[str, str]]] = {}
        bodies: dict[int, bytes] = {i: b"" for i in stream_ids}
        ended: set[int] = set()
        while not ended.issuperset(stream_ids):
            try:
                data = self.sock.recv(65536)
            except ConnectionResetError as error:
                raise ConnectionClosed(f"reset: {error}") from error
            if not data:
                raise ConnectionClosed(f"closed with streams {set(stream_ids) - ended} open")
            for event in self.conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived):
                    heads[event.stream_id] = list(event.headers)
                elif isinstance(event, h2.events.DataReceived):
                    bodies[event.stream_id] = bodies.get(event.stream_id, b"") + event.data
                    self.conn.acknowledge_received_data(
                        event.flow_controlled_length, event.stream_id
                    )
                elif isinstance(event, h2.events.StreamEnded):
                    ended.add(event.stream_id)
                elif isinstance(event, h2.events.StreamReset):
                    raise ConnectionClosed(f"stream {event.stream_id} reset: {event.error_code!r}")
                elif isinstance(event, h2.events.ConnectionTerminated):
                    self.terminated = event
            # A graceful GOAWAY still lets the streams up to its last stream id finish.
            if self.terminated is not None and not ended.issuperset(stream_ids):
                waiting = set(stream_ids) - ended
                if self.terminated.error_code != 0 or max(waiting) > (
                    self.terminated.last_stream_id or 0
                ):
                    raise ConnectionClosed(f"GOAWAY {self.terminated.error_code!r}")
            self._flush()
        responses = []
        for stream_id in stream_ids:
            pseudo = {k: v for k, v in heads[stream_id] if k.startswith(":")}
            plain = [(k.lower(), v) for k, v in heads[stream_id] if not k.startswith(":")]
            status = int(pseudo[":status"])
            responses.append(Response(status, plain, bodies[stream_id], "HTTP/2", self.client_port))
        return responses


# Raw HTTP/2 frames, for clients that break the rules on purpose.
FRAME_HEADERS, FRAME_RST_STREAM, FRAME_SETTINGS, FRAME_GOAWAY = 0x1, 0x3, 0x4, 0x7
FRAME_CONTINUATION = 0x9
FLAG_END_STREAM, FLAG_END_HEADERS = 0x1, 0x4
ERROR_CANCEL = 0x8


def frame(kind: int, flags: int, stream_id: int, payload: bytes = b"") -> bytes:
    length = struct.pack(">I", len(payload))[1:]
    return length + bytes([kind, flags]) + struct.pack(">I", stream_id) + payload


def rst_stream(stream_id: int, error_code: int = ERROR_CANCEL) -> bytes:
    return frame(FRAME_RST_STREAM, 0, stream_id, struct.pack(">I", error_code))


def header_block_frames(stream_id: int, block: bytes) -> bytes:
    """A whole request without a body: the block as HEADERS then CONTINUATION frames of at most
    16 KiB each."""
    pieces = [block[i : i + 16384] for i in range(0, len(block), 16384)]
    frames = []
    for index, piece in enumerate(pieces):
        kind, flags = (FRAME_HEADERS, FLAG_END_STREAM) if index == 0 else (FRAME_CONTINUATION, 0)
        if index == len(pieces) - 1:
            flags |= FLAG_END_HEADERS
        frames.append(frame(kind, flags, stream_id, piece))
    return b"".join(frames)


@dataclass
class Disconnect:
    """How a connection ended as seen by its client: GOAWAY error code if one came, closed if the
    stream of bytes ended (or was reset)."""

    goaway_error: int | None = None
    closed: bool = False
    frames_seen: int = 0

    @property
    def happened(self) -> bool:
        return self.goaway_error is not None or self.closed


def watch_for_disconnect(sock: ssl.SSLSocket, timeout: float) -> Disconnect:
    """Reads the service's raw HTTP/2 frames (none read before) until a GOAWAY arrives or the
    connection ends, at most timeout seconds."""
    result = Disconnect()
    buffer = bytearray()
    deadline = time.monotonic() + timeout
    while True:
        offset = 0
        while len(buffer) - offset >= 9:
            length = int.from_bytes(buffer[offset : offset + 3], "big")
            if len(buffer) - offset < 9 + length:
                break
            kind = buffer[offset + 3]
            payload = buffer[offset + 9 : offset + 9 + length]
            offset += 9 + length
            result.frames_seen += 1
            if kind == FRAME_GOAWAY:
                result.goaway_error = int.from_bytes(payload[4:8], "big")
                return result
        del buffer[:offset]
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return result
        try:
            # Bytes already decrypted inside the ssl object do not wake select().
            if not sock.pending() and not select.select([sock], [], [], remaining)[0]:
                continue
            data = sock.recv(65536)
        except (ConnectionError, ssl.SSLError):
            result.closed = True
            return result
        if not data:
            result.closed = True
            return result
        buffer += data


class DcuClient:
    """Requests to one running service with one client certificate, from one source address."""

    def __init__(
        self, port: int, ca_file: Path, identity: Identity, source_ip: str = SERVER_IP
    ) -> None:
        self.port = port
        self.ca_file = ca_file
        self.identity = identity
        self.source_ip = source_ip

    def context(self, alpn: list[str] | None = None) -> ssl.SSLContext:
        return tls_context(self.ca_file, self.identity, alpn)

    def connect(
        self,
        alpn: list[str] | None = None,
        timeout: float = DEFAULT_TIMEOUT,
        receive_buffer: int | None = None,
    ) -> ssl.SSLSocket:
        return open_tls(self.port, self.context(alpn), self.source_ip, timeout, receive_buffer)

    def http1(self, alpn: list[str] | None = None) -> Http1Connection:
        return Http1Connection(self.connect(alpn or ["http/1.1"]))

    def http2(self, receive_buffer: int | None = None) -> H2Connection:
        sock = self.connect(["h2"], receive_buffer=receive_buffer)
        assert sock.selected_alpn_protocol() == "h2", sock.selected_alpn_protocol()
        return H2Connection(sock)

    def get(
        self,
        target: str,
        *,
        method: str = "GET",
        http2: bool = False,
        headers: list[tuple[str, str]] | None = None,
    ) -> Response:
        """One request on a fresh connection."""
        if http2:
            with self.http2() as connection:
                return connection.request(method, target, headers)
        with self.http1() as connection:
            return connection.request(method, target, headers)


class ClientFactory:
    """Writes each client certificate's files once into a directory and hands out clients."""

    def __init__(self, directory: Path, port: int, ca_file: Path) -> None:
        self.directory = directory
        self.port = port
        self.ca_file = ca_file
        self._files: dict[int, Identity] = {}

    def identity(self, issued) -> Identity:
        """issued: a pki.Issued (key and certificate)."""
        serial = issued.cert.serial_number
        if serial not in self._files:
            cert, key = issued.write(self.directory, f"client-{serial:x}")
            self._files[serial] = Identity(cert, key)
        return self._files[serial]

    def __call__(self, issued, source_ip: str = SERVER_IP) -> DcuClient:
        identity = Identity.none() if issued is None else self.identity(issued)
        return DcuClient(self.port, self.ca_file, identity, source_ip)


_SERVER_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)


def wait_serving(ws, service, timeout: float = 10.0) -> None:
    """Waits until the service has logged its listener and caught its stop signals, which it
    does last. Workspace.start_ready alone is not enough here: glibc blocks every signal in the
    creating thread while it makes a thread, and the new thread starts with them blocked, so for
    an instant early in start-up every thread can look as if it blocked them."""
    ws.log.wait_for(r'^Starting ".*" service on ', timeout)
    deadline = time.monotonic() + timeout
    while True:
        caught = service.signal_masks()["SigCgt"]
        if all(caught & (1 << (int(sig) - 1)) for sig in _SERVER_SIGNALS):
            return
        assert time.monotonic() < deadline, f"stop signals not caught within {timeout} s"
        time.sleep(0.01)


class Served:
    """A running service with the means to call it and to read what it logged per request. Tests
    that share one service run one after another, so the log lines written after a mark belong
    to the test that took it, but for the tail of the request before, which the collector may
    receive only after its client had the response."""

    def __init__(self, ws, service) -> None:
        """ws: a service_runner.Workspace; service: its running ServiceProcess."""
        self.ws = ws
        self.service = service
        self.port = ws.port
        self.ca_file = ws.work_dir / "ca" / "ca.crt"
        self.clients = ClientFactory(ws.root / "clients", ws.port, self.ca_file)

    def client(
        self, common_names: str | list[str] = "door-1@127.0.0.1", source_ip: str = SERVER_IP
    ) -> DcuClient:
        """A client whose certificate, issued by the installation's CA, has these CNs."""
        return self.clients(self.ws.pki.client(common_names), source_ip)

    def mark(self) -> int:
        return len(self.ws.log.lines())

    def since(self, mark: int) -> list:
        return self.ws.log.lines()[mark:]

    def wait_since(self, mark: int, pattern: str, timeout: float = 5.0, count: int = 1) -> list:
        """The lines after mark that match pattern, once there are count of them."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            found = [line for line in self.since(mark) if regex.search(line.message)]
            if len(found) >= count:
                return found
            if time.monotonic() >= deadline:
                seen = "\n".join(line.message for line in self.since(mark)) or "(none)"
                raise AssertionError(
                    f"{len(found)} of {count} lines matching {pattern!r}; lines:\n{seen}"
                )
            time.sleep(0.02)

    def request_lines(self, mark: int, response: Response, source_ip: str = SERVER_IP) -> list:
        """The lines of the request that gave response: those after the access line before it, up
        to and including its own. Each request's access line is its last line, written once the
        response has been sent; lines of an earlier request may still arrive after the mark."""
        own = access_line_pattern(source_ip, response.client_port)
        last = self.wait_since(mark, own)[-1]
        lines = self.since(mark)
        end = lines.index(last)
        start = end
        while start > 0 and not _ANY_ACCESS_LINE.match(lines[start - 1].message):
            start -= 1
        return lines[start : end + 1]


_ANY_ACCESS_LINE = re.compile(r'\d+\.\d+\.\d+\.\d+:\d+ "')


def access_line_pattern(source_ip: str, client_port: int) -> str:
    return "^" + re.escape(f"{source_ip}:{client_port} ") + '"'


def serve(ws, **config) -> Served:
    """Writes the configuration, starts the service and waits until it serves."""
    ws.write_config(**config)
    service = ws.start_ready()
    wait_serving(ws, service)
    return Served(ws, service)


def heartbeat(served: Served, dcu_id: str) -> None:
    """One heartbeat of the DCU at 127.0.0.1, answered 200."""
    assert served.client(f"{dcu_id}@127.0.0.1").get("/heartbeat").status == 200


def refused_handshake(served: Served, identity: Identity, source_ip: str) -> int:
    """Opens a connection whose handshake the service refuses; returns its client port."""
    context = tls_context(served.ca_file, identity)
    context.maximum_version = ssl.TLSVersion.TLSv1_2  # the verdict comes within the handshake
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.settimeout(10)
    raw.bind((source_ip, 0))
    port = raw.getsockname()[1]
    raw.connect(("127.0.0.1", served.port))
    with pytest.raises((ssl.SSLError, ConnectionError)):
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
            tls.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            assert tls.recv(1) == b""
            raise ConnectionError("closed")
    raw.close()
    return port
