"""Connections that cost the service descriptors without ever becoming requests: silent TCP
connections held open by the thousand, and one source address opening more than its share. The
doors' answers must not wait for them. Everything stays on loopback and every load is bounded in
count and time.

The service is started with a low soft descriptor limit (systemd's default of 1024) and a known
hard limit, so the share one address may hold is known: a quarter of the descriptors."""

from __future__ import annotations

import contextlib
import dataclasses
import errno
import multiprocessing
import os
import resource
import selectors
import socket
import threading
import time
from pathlib import Path

import pytest
from descriptor_limits import children_get_descriptor_limits, raise_own_limit
from https_client import SERVER_IP, Served, open_tls, wait_serving
from service_runner import ServiceProcess, Workspace

SOFT_LIMIT = 1024  # systemd's default soft limit
HARD_LIMIT = 4096
PER_ADDRESS = HARD_LIMIT // 4
# Generous: a heartbeat normally takes milliseconds.
ANSWER_BOUND = 1.0
# Linux's first retransmission of a SYN or SYN-ACK that a full listen queue dropped.
SYN_RETRANSMISSION = 1.0
SILENT = 3000
# The crowd's test: a hard limit far above the silent connections, so descriptors are not what is
# tried there.
CROWD_HARD_LIMIT = 8192
HEARTBEAT = "/heartbeat"


def _serve(ws: Workspace, soft: int = SOFT_LIMIT, hard: int = HARD_LIMIT) -> Served:
    with children_get_descriptor_limits(soft, hard):
        service = ws.start()
    service.wait_ready(ws.binary)
    wait_serving(ws, service)
    return Served(ws, service)


def _open_file_limits(service: ServiceProcess) -> tuple[int, int]:
    for line in Path(f"/proc/{service.pid}/limits").read_text().splitlines():
        if line.startswith("Max open files"):
            soft, hard = line.split()[3:5]
            return int(soft), int(hard)
    raise AssertionError("no 'Max open files' in /proc/<pid>/limits")


def _silent_connection(port: int, source_ip: str) -> socket.socket:
    """A TCP connection that will never send a byte; the connect goes on in the background, so a
    full listen backlog does not stop the caller."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    sock.bind((source_ip, 0))
    code = sock.connect_ex((SERVER_IP, port))
    if code not in (0, errno.EINPROGRESS):
        sock.close()
        raise OSError(code, f"connect from {source_ip}: {errno.errorcode.get(code, code)}")
    return sock


def _held_by_service(port: int, source_ip: str) -> int:
    """Connections from `source_ip` that the service has accepted and not closed. The client's
    own view also counts connections still in the listen backlog, or whose SYN the full backlog
    dropped and the client's kernel will send again a second later: those are the kernel's, not
    the service's. An accepted socket has an inode in /proc/net/tcp; one waiting in the backlog
    has none."""
    peer = socket.inet_aton(source_ip)[::-1].hex().upper()
    held = 0
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        local, remote, state, inode = fields[1], fields[2], fields[3], fields[9]
        if (
            int(local.split(":")[1], 16) == port
            and remote.split(":")[0] == peer
            and state == "01"  # established
            and inode != "0"
        ):
            held += 1
    return held


def _closed_by_peer(sock: socket.socket) -> bool:
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


class SilentCrowd:
    """Holds `count` silent connections spread over `sources`, and reopens each one that the
    service closes, until stopped (at the latest after `limit` seconds)."""

    def __init__(self, port: int, sources: list[str], count: int, limit: float) -> None:
        self.port = port
        self.sources = sources
        self.count = count
        self.limit = limit
        self.reopened = 0
        self.open_now = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self) -> SilentCrowd:
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join(10)

    def wait_filled(self, timeout: float = 10.0) -> None:
        deadline = time.monotonic() + timeout
        while self.open_now < self.count:
            assert time.monotonic() < deadline, f"only {self.open_now} of {self.count} opened"
            time.sleep(0.05)

    def _run(self) -> None:
        selector = selectors.DefaultSelector()
        end = time.monotonic() + self.limit
        try:
            for index in range(self.count):
                source = self.sources[index % len(self.sources)]
                selector.register(_silent_connection(self.port, source), selectors.EVENT_READ,
                                  source)
                self.open_now = index + 1
            while not self._stop.is_set() and time.monotonic() < end:
                for key, _ in selector.select(timeout=0.05):
                    sock = key.fileobj
                    if not _closed_by_peer(sock):
                        continue
                    selector.unregister(sock)
                    sock.close()
                    selector.register(
                        _silent_connection(self.port, key.data), selectors.EVENT_READ, key.data
                    )
                    self.reopened += 1
        finally:
            for key in list(selector.get_map().values()):
                key.fileobj.close()
            selector.close()


def _timed_heartbeat(served: Served, common_name: str, source_ip: str) -> float:
    client = served.client(common_name, source_ip)
    started = time.monotonic()
    with contextlib.closing(client.connect(timeout=5.0)) as sock:
        sock.sendall(b"GET /heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        head = sock.recv(64)
    took = time.monotonic() - started
    assert head.startswith(b"HTTP/1.1 200 "), head
    return took


def test_the_soft_descriptor_limit_is_raised_to_the_hard_limit(ws: Workspace) -> None:
    served = _serve(ws)
    assert _open_file_limits(served.service) == (HARD_LIMIT, HARD_LIMIT)


def test_a_dcu_is_answered_within_a_second_while_3000_silent_connections_are_held(
    ws: Workspace,
) -> None:
    raise_own_limit(SILENT + 100)
    served = _serve(ws, hard=CROWD_HARD_LIMIT)
    # Several source addresses, so the share of one address is not what is tried here.
    sources = [f"127.0.1.{n}" for n in range(1, 7)]
    timings = []
    with SilentCrowd(served.port, sources, count=SILENT, limit=45.0) as crowd:
        crowd.wait_filled()
        # Until every held connection has reached its first-byte limit and been reopened.
        end = time.monotonic() + 35.0
        while crowd.reopened < SILENT and time.monotonic() < end:
            timings.append(_timed_heartbeat(served, "door-1@127.0.0.1", "127.0.0.1"))
            time.sleep(0.25)
        reopened = crowd.reopened
    print(f"\n{SILENT} silent connections ({reopened} reopened): {len(timings)} heartbeats, "
          f"slowest {max(timings):.3f} s")
    assert max(timings) < ANSWER_BOUND, timings
    # The silent connections did not just sit in the backlog: the service closed and the crowd
    # reopened them.
    assert reopened >= SILENT


def test_one_address_over_its_share_cannot_lock_out_a_dcu_from_another(ws: Workspace) -> None:
    flood_size = HARD_LIMIT + 500
    raise_own_limit(flood_size + 100)
    served = _serve(ws)
    # More connections from one address than the service has descriptors.
    flood = [_silent_connection(served.port, "127.0.0.3") for _ in range(flood_size)]
    try:
        time.sleep(0.5)
        took = _timed_heartbeat(served, "door-2@127.0.0.2", "127.0.0.2")
        # Those over the share are closed as soon as they are accepted; the rest stay open until
        # the first-byte limit (10 s from their accepting). A slow machine may still be working
        # through the backlog, so wait, well within that limit, until every connection the client
        # still has open is one the service holds. A connection over the share shows as held
        # from its accepting until its closing a moment later: a count above the share must
        # last to be one.
        settle = time.monotonic() + 5.0
        while True:
            held = _held_by_service(served.port, "127.0.0.3")
            pending = sum(1 for sock in flood if not _closed_by_peer(sock)) - held
            if (pending <= 0 and held <= PER_ADDRESS) or time.monotonic() > settle:
                break
            time.sleep(0.05)
    finally:
        for sock in flood:
            sock.close()
    print(
        f"\n{len(flood)} connections from one address: {held} held by the service, "
        f"{pending} still in the kernel's backlog, heartbeat {took:.3f} s"
    )
    assert took < ANSWER_BOUND
    assert PER_ADDRESS - 50 <= held <= PER_ADDRESS


# --- Connections that send the first byte of a ClientHello and nothing more ----------------------

def test_dcus_behind_one_address_reconnecting_at_once_all_get_their_handshakes(
    ws: Workspace,
) -> None:
    """64 DCUs behind one NAT address, reconnecting together (after a restart, say): far more
    than the address's share of handshakes at once. They wait their turns; none is turned away."""
    source = "127.0.0.5"
    ids = [f"nat-{n}" for n in range(64)]
    ws.write_config(dcus=ids)
    served = _serve(ws)
    # Certificates loaded before the rush.
    contexts = [served.client(f"{dcu}@{source}", source).context(["http/1.1"]) for dcu in ids]
    rush = threading.Barrier(len(contexts))
    answers: list[str] = [""] * len(contexts)

    def reconnect(index: int) -> None:
        rush.wait()
        try:
            with contextlib.closing(open_tls(served.port, contexts[index], source, 10.0)) as sock:
                sock.sendall(
                    b"GET /heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                )
                answers[index] = sock.recv(64).decode(errors="replace").partition("\r\n")[0]
        except OSError as error:
            answers[index] = repr(error)

    threads = [threading.Thread(target=reconnect, args=(n,)) for n in range(len(contexts))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    failed = [answer for answer in answers if not answer.startswith("HTTP/1.1 200 ")]
    assert not failed, f"{len(failed)} of {len(answers)} turned away: {failed[:5]}"


TLS_HANDSHAKE_RECORD = b"\x16"  # the first byte of a TLS handshake record
# One crowd process holds at most this many: a process's descriptors are bounded by its hard limit.
PER_CROWD_PROCESS = 10_000
# The crowd holds its connections: those the service closes are reopened at a bounded rate, so the
# test tries the handshake slots, not how fast the kernel's listen queue takes new connections.
REOPENED_PER_SECOND = 2_000


def _one_byte_crowd(
    port: int, sources: list[str], count: int, rate: float, limit: float, stop, spoken, reopened
) -> None:
    """Runs in a crowd process: opens `count` connections spread over `sources`, sends each the
    first byte of a ClientHello once it is connected, and reopens those that the service closes,
    at most `rate` a second, until `stop` is set (at the latest after `limit` seconds)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # On a real site the flood's CPU is not the DCU's: here it must not slow the DCU's client.
    os.nice(10)
    selector = selectors.DefaultSelector()
    started = time.monotonic()
    end = started + limit
    closed: list[str] = []  # sources of the connections to reopen

    def open_one(source: str, first: bool = False) -> None:
        selector.register(_silent_connection(port, source), selectors.EVENT_WRITE, (source, first))

    reopened_here = 0
    try:
        for index in range(count):
            open_one(sources[index % len(sources)], first=True)
        while not stop.is_set() and time.monotonic() < end:
            allowed = int((time.monotonic() - started) * rate) - reopened_here
            while closed and allowed > 0:
                open_one(closed.pop(0))
                reopened_here += 1
                allowed -= 1
                with reopened.get_lock():
                    reopened.value += 1
            for key, events in selector.select(timeout=0.05):
                sock = key.fileobj
                if events & selectors.EVENT_WRITE:
                    if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                        with contextlib.suppress(OSError):
                            sock.send(TLS_HANDSHAKE_RECORD)
                            selector.modify(sock, selectors.EVENT_READ, key.data)
                            if key.data[1]:
                                with spoken.get_lock():
                                    spoken.value += 1
                            continue
                elif not _closed_by_peer(sock):
                    continue
                selector.unregister(sock)
                sock.close()
                closed.append(key.data[0])
    finally:
        for key in list(selector.get_map().values()):
            key.fileobj.close()
        selector.close()


class OneByteCrowd:
    """Holds `count` connections that have sent one byte of a ClientHello, spread over `sources`,
    in processes of their own (each with its own descriptors); the connections the service closes
    are reopened (REOPENED_PER_SECOND) and speak again."""

    def __init__(self, port: int, sources: list[str], count: int, limit: float) -> None:
        context = multiprocessing.get_context("fork")
        self._stop = context.Event()
        self._spoken = context.Value("q", 0)
        self._reopened = context.Value("q", 0)
        processes = -(-count // PER_CROWD_PROCESS)
        self._processes = []
        for part in range(processes):
            share = count // processes + (1 if part < count % processes else 0)
            # Each process keeps every source: the shares of the addresses stay equal.
            self._processes.append(
                context.Process(
                    target=_one_byte_crowd,
                    args=(
                        port,
                        sources,
                        share,
                        REOPENED_PER_SECOND / processes,
                        limit,
                        self._stop,
                        self._spoken,
                        self._reopened,
                    ),
                    daemon=True,
                )
            )

    def __enter__(self) -> OneByteCrowd:
        for process in self._processes:
            process.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        for process in self._processes:
            process.join(10)
            if process.is_alive():
                process.kill()
                process.join()

    @property
    def spoken(self) -> int:
        """Connections of the first round that have sent their byte."""
        return self._spoken.value

    @property
    def reopened(self) -> int:
        return self._reopened.value

    def wait_spoken(self, count: int, timeout: float) -> None:
        """Until `count` connections have sent their byte, or the timeout: a service that stops
        accepting leaves the rest waiting in the listen backlog, which the DCU then faces too."""
        deadline = time.monotonic() + timeout
        while self.spoken < count and time.monotonic() < deadline:
            time.sleep(0.05)


def _listen_overflows() -> int:
    """How many connections the kernel has dropped because a listen queue was full, over every
    listener of this network namespace, the service's included."""
    lines = Path("/proc/net/netstat").read_text().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            return int(dict(zip(names.split()[1:], values.split()[1:]))["ListenOverflows"])
    raise AssertionError("no TcpExt ListenOverflows in /proc/net/netstat")


@dataclasses.dataclass(frozen=True)
class Reconnect:
    took: float  # connect, handshake and answer; infinite when it failed
    queue_overflowed: bool  # some listen queue was full meanwhile


def _reconnects(served: Served, seconds: float) -> list[Reconnect]:
    """A DCU that reconnects for each heartbeat (new TCP connection, handshake, request) during
    `seconds`: how long each took, and whether a listen queue overflowed meanwhile."""
    reconnects = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        started = time.monotonic()
        overflows = _listen_overflows()
        try:
            took = _timed_heartbeat(served, "door-1@127.0.0.1", "127.0.0.1")
        except (OSError, AssertionError) as error:
            print(f"heartbeat failed after {time.monotonic() - started:.3f} s: {error!r}")
            took = float("inf")
        reconnects.append(Reconnect(took, _listen_overflows() > overflows))
        time.sleep(0.25)
    return reconnects


@pytest.mark.parametrize(
    "count, sources",
    [
        pytest.param(5_000, ["127.0.0.2"], id="5000-from-one-address"),
        pytest.param(
            20_000, [f"127.0.0.{n}" for n in range(10, 26)], id="20000-from-16-addresses"
        ),
    ],
)
def test_a_reconnecting_dcu_gets_a_handshake_while_one_byte_connections_are_held(
    ws: Workspace, count: int, sources: list[str]
) -> None:
    raise_own_limit(min(count, PER_CROWD_PROCESS) + 100)
    own_hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    # The service must hold the whole crowd; a machine whose hard limit is lower holds what fits.
    held = min(count, own_hard - 200)
    if held < count * 9 // 10:
        pytest.skip(f"the service needs {count + 200} descriptors, the hard limit is {own_hard}")
    served = _serve(ws, soft=own_hard, hard=own_hard)
    with OneByteCrowd(served.port, sources, count=held, limit=60.0) as crowd:
        crowd.wait_spoken(held, timeout=15.0)
        spoken_before = crowd.spoken
        # Long enough for every handshake limit to pass while the crowd keeps its connections.
        reconnects = _reconnects(served, seconds=8.0)
        reopened = crowd.reopened
    ordered = sorted(reconnect.took for reconnect in reconnects)
    print(
        f"\n{held} one-byte connections from {len(sources)} address(es) ({reopened} reopened): "
        f"{len(ordered)} reconnects, median "
        f"{ordered[len(ordered) // 2]:.3f} s, slowest {ordered[-1]:.3f} s, "
        f"{sum(reconnect.queue_overflowed for reconnect in reconnects)} while a listen queue "
        "overflowed"
    )
    assert spoken_before >= held, "the crowd did not get in: the service was not accepting"
    # The crowd's reopening is bounded so that the handshake slots are tried here, not the
    # kernel's listen queue; but a moment's full queue under a loaded machine drops the DCU's SYN
    # (or its handshake's last ACK), which the kernel sends again after 1 s. That one
    # retransmission is allowed, only where the kernel counted an overflow. A service that stops
    # accepting still fails: its queue stays full and the DCU cannot connect at all.
    assert all(
        reconnect.took < ANSWER_BOUND
        or (reconnect.queue_overflowed and reconnect.took < ANSWER_BOUND + SYN_RETRANSMISSION)
        for reconnect in reconnects
    ), reconnects
