"""A stand-in for the service's status socket, for the tests of ostiar-status: a Unix socket that
answers GET /dcus and GET /metrics with documents the test sets, so that each case gets exactly
the DCUs and series it needs."""

from __future__ import annotations

import json
import socket
import threading
from pathlib import Path


class FakeStatusSocket:
    """Answers GET /dcus with `dcus` and GET /metrics with `metrics`, one request a connection,
    as the service does."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.dcus: list[dict] = []
        self.metrics = ""
        self.admission: dict | None = None  # None: /admission is not found
        # The answer to POST /maintenance?...: status and body; None: not found.
        self.maintenance: tuple[int, str] | None = None
        self.request_lines: list[str] = []  # "POST /maintenance?dcu=door-1&end HTTP/1.1"
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(str(path))
        self._listener.listen(8)
        self._listener.settimeout(0.2)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while not self._stop.is_set():
            try:
                connection, _ = self._listener.accept()
            except (socket.timeout, TimeoutError):
                continue
            except OSError:
                return
            with connection:
                connection.settimeout(10)
                request = b""
                while b"\r\n\r\n" not in request:
                    chunk = connection.recv(4096)
                    if not chunk:
                        break
                    request += chunk
                target = request.split(b" ", 2)[1].decode() if request.count(b" ") >= 2 else ""
                self.request_lines.append(request.split(b"\r\n", 1)[0].decode())
                if target.startswith("/maintenance?") and self.maintenance is not None:
                    code, text = self.maintenance
                    connection.sendall(
                        f"HTTP/1.1 {code} X\r\nContent-Length: {len(text.encode())}\r\n"
                        f"Connection: close\r\n\r\n{text}".encode())
                    continue
                if target == "/dcus":
                    body, kind = json.dumps(self.dcus).encode(), "application/json"
                elif target == "/metrics":
                    body, kind = self.metrics.encode(), "text/plain; version=0.0.4"
                elif target == "/admission" and self.admission is not None:
                    body, kind = json.dumps(self.admission).encode(), "application/json"
                else:
                    connection.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                    continue
                connection.sendall(
                    f"HTTP/1.1 200 OK\r\nContent-Type: {kind}\r\nContent-Length: {len(body)}\r\n"
                    "Connection: close\r\n\r\n".encode() + body)

    def close(self) -> None:
        self._stop.set()
        self._thread.join(timeout=10)
        self._listener.close()
