"""A loopback relay for the console's browser test: the browser speaks plain HTTP to the relay,
which opens a TLS connection to the console for each of the browser's connections and presents
the client certificate it was given. Headless Chromium cannot pick a client certificate by
itself without a system-wide policy, and this way the test never touches the host's settings."""

from __future__ import annotations

import selectors
import socket
import ssl
import threading
from pathlib import Path

CHUNK = 64 * 1024


class ConsoleRelay:
    def __init__(self, console_port: int, ca_file: Path, cert: Path, key: Path) -> None:
        self.console_port = console_port
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.context.load_verify_locations(cafile=str(ca_file))
        self.context.load_cert_chain(str(cert), str(key))
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def close(self) -> None:
        self._stop.set()
        self._thread.join(timeout=5)
        self.listener.close()

    def _accept(self) -> None:
        while not self._stop.is_set():
            try:
                browser, _ = self.listener.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self._relay, args=(browser,), daemon=True).start()

    def _relay(self, browser: socket.socket) -> None:
        try:
            raw = socket.create_connection(("127.0.0.1", self.console_port), timeout=10)
            console = self.context.wrap_socket(raw, server_hostname="127.0.0.1")
        except (OSError, ssl.SSLError):
            browser.close()
            return
        browser.setblocking(False)
        console.setblocking(False)
        peers = {browser: console, console: browser}
        with selectors.DefaultSelector() as selector:
            selector.register(browser, selectors.EVENT_READ)
            selector.register(console, selectors.EVENT_READ)
            open_ends = 2
            # Bounded: the console ends every connection within its time limit.
            while open_ends == 2 and not self._stop.is_set():
                for key, _ in selector.select(timeout=0.5):
                    source = key.fileobj
                    try:
                        data = source.recv(CHUNK)
                    except (ssl.SSLWantReadError, BlockingIOError):
                        continue
                    except (OSError, ssl.SSLError):
                        data = b""
                    if not data:
                        open_ends -= 1
                        break
                    target = peers[source]
                    target.setblocking(True)
                    try:
                        target.sendall(data)
                    except OSError:
                        open_ends -= 1
                        break
                    finally:
                        target.setblocking(False)
                # Bytes OpenSSL already decrypted do not wake the selector.
                while isinstance(console, ssl.SSLSocket) and console.pending() and open_ends == 2:
                    browser.setblocking(True)
                    browser.sendall(console.recv(console.pending()))
                    browser.setblocking(False)
        console.close()
        browser.close()
