"""A TCP relay on loopback that holds each client's first bytes for a while before passing them
on, as a link does whose first data segment was lost and resent: the service accepts the
connection at once and then hears nothing for the delay. After that, bytes pass both ways as they
come."""

from __future__ import annotations

import selectors
import socket
import threading
import time

RELAY_IP = "127.0.0.1"


class DelayRelay:
    """Listens on 127.0.0.1 (port: self.port) and relays each connection to 127.0.0.1:target_port,
    from 127.0.0.1, holding what the client sends until delay seconds after the service accepted
    the relayed connection."""

    def __init__(self, target_port: int, delay: float) -> None:
        self.target_port = target_port
        self.delay = delay
        self._listener = socket.create_server((RELAY_IP, 0))
        self._listener.settimeout(0.1)
        self.port = self._listener.getsockname()[1]
        self._stopped = threading.Event()
        self._threads: list[threading.Thread] = []
        self._accepting = threading.Thread(target=self._accept, daemon=True)
        self._accepting.start()

    def close(self) -> None:
        self._stopped.set()
        self._accepting.join()
        for thread in self._threads:
            thread.join()
        self._listener.close()

    def __enter__(self) -> DelayRelay:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _accept(self) -> None:
        while not self._stopped.is_set():
            try:
                client, _ = self._listener.accept()
            except TimeoutError:
                continue
            thread = threading.Thread(target=self._relay, args=(client,), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _relay(self, client: socket.socket) -> None:
        with client, socket.socket(socket.AF_INET, socket.SOCK_STREAM) as upstream:
            upstream.bind((RELAY_IP, 0))
            upstream.connect((RELAY_IP, self.target_port))
            release = time.monotonic() + self.delay
            held = bytearray()
            peer = {client: upstream, upstream: client}
            with selectors.DefaultSelector() as selector:
                selector.register(client, selectors.EVENT_READ)
                selector.register(upstream, selectors.EVENT_READ)
                while not self._stopped.is_set():
                    if held and time.monotonic() >= release:
                        upstream.sendall(held)
                        held.clear()
                    timeout = max(0.0, release - time.monotonic()) if held else 0.1
                    for key, _ in selector.select(min(timeout, 0.1)):
                        try:
                            data = key.fileobj.recv(65536)
                        except ConnectionError:
                            data = b""
                        if not data:
                            return  # either side closed: the other one is closed with it
                        if key.fileobj is client and (held or time.monotonic() < release):
                            held += data
                        else:
                            peer[key.fileobj].sendall(data)
