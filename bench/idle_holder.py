"""Opens COUNT mutual-TLS connections to 127.0.0.1:PORT, one after another, sends one heartbeat
on each (HTTP/1.1, or HTTP/2 with python3-h2) and reads its answer, then holds them all idle:
prints "held N" and waits until standard input closes.

usage: idle_holder.py PORT COUNT h1|h2 CERT KEY [SOURCE]

Also importable: keepalive_heartbeats() sends heartbeats one by one on one connection, which the
benchmark uses to learn how many log lines one keep-alive request writes.
"""

from __future__ import annotations

import socket
import ssl
import sys
import time

import h2.config
import h2.connection
import h2.events

REQUEST = b"GET /heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def tls_context(cert: str, key: str, alpn: str) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols([alpn])
    return context


def connect(context: ssl.SSLContext, port: int, source: str) -> ssl.SSLSocket:
    raw = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return context.wrap_socket(raw)


def h1_heartbeat(conn: ssl.SSLSocket) -> None:
    conn.sendall(REQUEST)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the answer")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        raise ConnectionError(f"answer {head[:40]!r}")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = conn.recv(4096)
        if not chunk:
            raise ConnectionError("closed in the body")
        body += chunk


class H2Connection:
    def __init__(self, conn: ssl.SSLSocket) -> None:
        self.conn = conn
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.h2.initiate_connection()
        conn.sendall(self.h2.data_to_send())

    def heartbeat(self) -> None:
        stream = self.h2.get_next_available_stream_id()
        self.h2.send_headers(
            stream,
            [(":method", "GET"), (":scheme", "https"), (":authority", "127.0.0.1"),
             (":path", "/heartbeat")],
            end_stream=True,
        )
        self.conn.sendall(self.h2.data_to_send())
        status = None
        while True:
            data = self.conn.recv(65536)
            if not data:
                raise ConnectionError("closed before the answer")
            for event in self.h2.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived) and event.stream_id == stream:
                    status = dict(event.headers).get(b":status")
                elif isinstance(event, h2.events.DataReceived):
                    self.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.StreamEnded) and event.stream_id == stream:
                    self.conn.sendall(self.h2.data_to_send())
                    if status != b"200":
                        raise ConnectionError(f"status {status!r}")
                    return
            self.conn.sendall(self.h2.data_to_send())


def keepalive_heartbeats(port: int, cert: str, key: str, count: int, before=None,
                         pause: float = 0.0) -> None:
    """One HTTP/1.1 connection: one heartbeat, then before() if given, then COUNT more, PAUSE
    seconds apart."""
    with connect(tls_context(cert, key, "http/1.1"), port, "127.0.0.1") as conn:
        h1_heartbeat(conn)
        if before is not None:
            before()
        for _ in range(count):
            time.sleep(pause)
            h1_heartbeat(conn)


def main() -> None:
    port, count, protocol, cert, key = (int(sys.argv[1]), int(sys.argv[2]), sys.argv[3],
                                        sys.argv[4], sys.argv[5])
    source = sys.argv[6] if len(sys.argv) > 6 else "127.0.0.1"
    context = tls_context(cert, key, "h2" if protocol == "h2" else "http/1.1")
    held = []
    for _ in range(count):
        conn = connect(context, port, source)
        if protocol == "h2":
            session = H2Connection(conn)
            session.heartbeat()
            held.append(session)
        else:
            h1_heartbeat(conn)
            held.append(conn)
    print(f"held {len(held)}", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
