"""Whether a heartbeat gets through when the client's first bytes reach the service late (a relay
on loopback holds them, as a link does whose first data segment was lost and resent), over
HTTP/1.1 and HTTP/2, for a few delays. Prints one line per delay and protocol.

usage: bench/first_byte_delay.py [OSTIAR_BINARY] [DELAY ...]     (root; loopback only)
"""

from __future__ import annotations

import ssl
import sys
import time

from blackbox_service import running_service, service_binary
from delay_relay import DelayRelay
from https_client import ConnectionClosed, DcuClient, H2Connection, Http1Connection

DELAYS = [1.5, 2.5, 5.0, 9.5, 11.0]


def one_heartbeat(client: DcuClient, http2: bool) -> str:
    """The status, or how it failed; the client waits far longer than any delay tried."""
    try:
        sock = client.connect(["h2" if http2 else "http/1.1"], timeout=60)
        with H2Connection(sock) if http2 else Http1Connection(sock) as connection:
            return str(connection.request("GET", "/heartbeat").status)
    except (ConnectionClosed, ConnectionError, ssl.SSLError, TimeoutError) as error:
        return f"failed ({type(error).__name__})"


def main() -> None:
    arguments = sys.argv[1:]
    binary = service_binary(
        arguments.pop(0) if arguments and not arguments[0][0].isdigit() else None)
    delays = [float(a) for a in arguments] or DELAYS
    with running_service(binary) as served:
        direct = served.client("door-1@127.0.0.1")
        for delay in delays:
            for http2 in (False, True):
                with DelayRelay(served.port, delay) as relay:
                    client = DcuClient(relay.port, direct.ca_file, direct.identity)
                    started = time.monotonic()
                    outcome = one_heartbeat(client, http2)
                    took = time.monotonic() - started
                name = "HTTP/2  " if http2 else "HTTP/1.1"
                print(f"first bytes held {delay:5.1f} s  {name}  {outcome:<24} {took:5.1f} s",
                      flush=True)


if __name__ == "__main__":
    main()
