"""A standby pair: two hosts run ostiar on one service address that keepalived moves to the host
whose ostiar is healthy. The pair is built for real in network namespaces that the tests make:
two server namespaces and a client namespace joined by a bridge, with addresses that exist only
inside them, keepalived from Debian configured from the packaged example, and DCUs in the client
namespace sending heartbeats and card requests to the service address as real ones do.

Also here, without keepalived: ostiar-status --alive, and binding an address that is not the
host's, with and without the kernel's non-local bind."""

from __future__ import annotations

import ctypes
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterator

import pytest

from config_file import Dcu
from https_client import ConnectionClosed, Http1Connection, Identity, tls_context
import status_socket
from pki import Pki
from service_runner import REPO_ROOT, ServiceProcess, Workspace

EXAMPLE = REPO_ROOT / "packaging" / "examples" / "keepalived.conf"

VIP = "10.77.0.10"
HOST_ADDRESSES = {"a": "10.77.0.11", "b": "10.77.0.12"}
DCU_ADDRESSES = {"door-1": "10.77.0.21", "door-2": "10.77.0.22", "door-3": "10.77.0.23"}
PORT = 8443
STARTUP_SECONDS = 5
CARD = "/card_auth_req?card_uid=DEADBEEF"
CLONE_NEWNET = 0x40000000

# Generous bounds: the goal for a takeover is under 5 s; these only end a test that hangs.
TAKEOVER_BOUND = 15.0
WATCHDOG_BOUND = 75.0  # the watchdog scans every 30 s; a DCU goes down in the second scan at worst


def run(*command: str, check: bool = True) -> subprocess.CompletedProcess:
    return subprocess.run(list(command), capture_output=True, text=True, timeout=30, check=check)


def wait_until(condition: Callable[[], bool], timeout: float, what: str,
               interval: float = 0.05) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            raise AssertionError(f"not within {timeout} s: {what}")
        time.sleep(interval)


def status_bin() -> Path:
    value = os.environ.get("OSTIAR_STATUS_BIN")
    if not value:
        pytest.skip("OSTIAR_STATUS_BIN is not set (ctest sets it)")
    return Path(value).resolve()


def subjects(ws: Workspace) -> list[str]:
    """The subject of each mail the service handed to `mail`, in order."""
    found = []
    for call in ws.mail.calls():
        args = call.args
        found.append(args[args.index("-s") + 1] if "-s" in args else "")
    return found


# --- network namespaces ----------------------------------------------------------------------

def namespaces_usable() -> str | None:
    if shutil.which("ip") is None:
        return "ip (iproute2) is not installed"
    name = f"ostchk{os.getpid()}"
    made = run("ip", "netns", "add", name, check=False)
    if made.returncode != 0:
        return f"cannot make a network namespace: {made.stderr.strip()}"
    run("ip", "netns", "del", name, check=False)
    return None


class Network:
    """Server namespaces a and b and the client namespace c with the bridge; each server has
    eth0 with its own address and non-local bind on; the DCUs' addresses are on the bridge."""

    def __init__(self) -> None:
        tag = os.getpid() % 100000
        self.ns = {"a": f"ost{tag}a", "b": f"ost{tag}b", "c": f"ost{tag}c"}

    def __enter__(self) -> Network:
        try:
            for name in self.ns.values():
                run("ip", "netns", "add", name)
                run("ip", "-n", name, "link", "set", "lo", "up")
            client = self.ns["c"]
            run("ip", "-n", client, "link", "add", "br0", "type", "bridge")
            run("ip", "-n", client, "link", "set", "br0", "up")
            for host in ("a", "b"):
                server = self.ns[host]
                port = f"v{host}"
                run("ip", "-n", client, "link", "add", port, "type", "veth", "peer", "name",
                    "eth0", "netns", server)
                run("ip", "-n", client, "link", "set", port, "master", "br0", "up")
                run("ip", "-n", server, "addr", "add", f"{HOST_ADDRESSES[host]}/24", "dev", "eth0")
                run("ip", "-n", server, "link", "set", "eth0", "up")
                run("ip", "netns", "exec", server, "sysctl", "-qw", "net.ipv4.ip_nonlocal_bind=1")
            for address in DCU_ADDRESSES.values():
                run("ip", "-n", client, "addr", "add", f"{address}/24", "dev", "br0")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc) -> None:
        for name in self.ns.values():
            run("ip", "netns", "del", name, check=False)

    def exec_prefix(self, host: str) -> list[str]:
        return ["ip", "netns", "exec", self.ns[host]]

    def holds_vip(self, host: str) -> bool:
        shown = run("ip", "-n", self.ns[host], "-4", "-o", "addr", "show", "dev", "eth0",
                    check=False)
        return f" {VIP}/" in shown.stdout

    def set_link(self, host: str, up: bool) -> None:
        run("ip", "-n", self.ns[host], "link", "set", "eth0", "up" if up else "down")


def enter_namespace(name: str) -> None:
    """Moves the calling thread (only it) into the network namespace."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
    finally:
        os.close(fd)


# --- the DCUs ------------------------------------------------------------------------------------

@dataclass
class Outcome:
    dcu: str
    kind: str  # "card" or "heartbeat"
    started: float
    ended: float
    ok: bool


class Dcus:
    """One thread per DCU in the client namespace: a card request every 0.25 s and a heartbeat
    every second, each on a new connection with short time limits, the next one after a failure
    as a DCU retries. Bounded: each thread stops by itself after `limit` seconds."""

    def __init__(self, namespace: str, ca_file: Path, identities: dict[str, Identity],
                 limit: float = 300.0) -> None:
        self.namespace = namespace
        self.ca_file = ca_file
        self.identities = identities
        self.limit = limit
        self.outcomes: list[Outcome] = []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self._run, args=(dcu,), daemon=True)
                        for dcu in identities]

    def __enter__(self) -> Dcus:
        for thread in self.threads:
            thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop.set()
        for thread in self.threads:
            thread.join(10)

    def _request(self, context: ssl.SSLContext, source: str, target: str) -> bool:
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            raw.settimeout(1.0)
            raw.bind((source, 0))
            raw.connect((VIP, PORT))
            tls = context.wrap_socket(raw, server_hostname=VIP)
        except (OSError, ssl.SSLError):
            raw.close()
            return False
        try:
            with Http1Connection(tls) as connection:
                return connection.request("GET", target).status == 200
        except (OSError, ssl.SSLError, ConnectionClosed, ValueError, AssertionError):
            # A host that dies with the request under way closes the connection unanswered; the
            # DCU tries again, as a real one does.
            return False

    def _run(self, dcu: str) -> None:
        enter_namespace(self.namespace)
        context = tls_context(self.ca_file, self.identities[dcu])
        source = DCU_ADDRESSES[dcu]
        end = time.monotonic() + self.limit
        next_heartbeat = 0.0
        while not self.stop.is_set() and time.monotonic() < end:
            now = time.monotonic()
            kind, target = ("card", CARD)
            if now >= next_heartbeat:
                kind, target = ("heartbeat", "/heartbeat")
                next_heartbeat = now + 1.0
            ok = self._request(context, source, target)
            with self.lock:
                self.outcomes.append(Outcome(dcu, kind, now, time.monotonic(), ok))
            self.stop.wait(0.25)

    def since(self, start: float, kind: str = "card") -> list[Outcome]:
        with self.lock:
            return [o for o in self.outcomes if o.kind == kind and o.ended >= start]

    def answered_since(self, start: float) -> bool:
        return any(o.ok and o.started >= start for o in self.since(start))


# --- the pair ------------------------------------------------------------------------------------

def keepalived_config(own: str, peer: str, priority: int, status: Path, socket_path: Path) -> str:
    """The packaged example with this test's addresses, check command and the root user (the
    test's namespaces have no user ostiar); every part it replaces must be there."""
    text = EXAMPLE.read_text()
    replacements = [
        ("192.0.2.10", VIP),
        ("192.0.2.11", own),
        ("192.0.2.12", peer),
        ("priority 150", f"priority {priority}"),
        ('"/usr/bin/ostiar-status --alive"', f'"{status} --socket {socket_path} --alive"'),
        ("script_user ostiar", "script_user root"),
    ]
    for old, new in replacements:
        assert old in text, f"the example has no {old!r}"
        text = text.replace(old, new)
    return text


@dataclass
class Host:
    name: str
    ws: Workspace
    service: ServiceProcess | None = None
    keepalived: subprocess.Popen | None = None
    keepalived_runs: int = 0
    mails_before: int = 0

    @property
    def keepalived_log(self) -> Path:
        return self.ws.root / f"keepalived-{self.keepalived_runs}.log"


@dataclass
class Pair:
    net: Network
    hosts: dict[str, Host]
    dcus: Dcus | None = None

    def start_ostiar(self, host: Host) -> None:
        host.service = host.ws.start(prefix=self.net.exec_prefix(host.name))
        host.service.wait_ready(host.ws.binary)

    def start_keepalived(self, host: Host) -> None:
        root = host.ws.root
        host.keepalived_runs += 1
        with open(host.keepalived_log, "wb") as log:
            host.keepalived = subprocess.Popen(
                [*self.net.exec_prefix(host.name), "keepalived", "--dont-fork", "--log-console",
                 "--log-detail", "--vrrp", "--use-file", str(root / "keepalived.conf"),
                 "--pid", str(root / "keepalived.pid"), "--vrrp_pid", str(root / "vrrp.pid"),
                 "--config-id", host.name],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

    def stop_keepalived(self, host: Host) -> None:
        if host.keepalived and host.keepalived.poll() is None:
            host.keepalived.terminate()
            host.keepalived.wait(20)

    def close(self) -> None:
        if self.dcus:
            self.dcus.__exit__()
        for host in self.hosts.values():
            try:
                self.stop_keepalived(host)
            except subprocess.TimeoutExpired:
                host.keepalived.kill()
                host.keepalived.wait(10)
            host.ws.close()
            shutil.rmtree(host.ws.root, ignore_errors=True)

    def holders(self) -> list[str]:
        """The hosts that have the VIP on their interface now."""
        return [name for name in self.hosts if self.net.holds_vip(name)]

    def log_of(self, host: Host) -> str:
        return host.keepalived_log.read_text(errors="replace")

    def log_since(self, host: Host, mark: tuple[int, int]) -> str:
        """keepalived's output since `mark` (run, length), all of a later run's."""
        run_then, length = mark
        return self.log_of(host)[length if host.keepalived_runs == run_then else 0:]


@pytest.fixture(scope="module")
def vip_server(pki: Pki):
    """The server certificate both hosts present: it names the service address."""
    return pki.ca.issue_server(ips=(VIP,), dns=())


@pytest.fixture
def pair(ostiar_bin: Path, pki: Pki, vip_server) -> Iterator[Pair]:
    if shutil.which("keepalived") is None:
        pytest.skip("keepalived is not installed (scripts/deps installs it)")
    reason = namespaces_usable()
    if reason:
        pytest.skip(reason)
    status = status_bin()
    with Network() as net:
        hosts = {}
        pair = Pair(net, hosts)
        try:
            for name, priority in (("a", 150), ("b", 100)):
                ws = Workspace(Path(tempfile.mkdtemp(prefix=f"ostiar-sb{name}-")), pki, ostiar_bin)
                hosts[name] = Host(name, ws)
                (ws.work_dir / "key.pem").write_bytes(vip_server.key_pem)
                (ws.work_dir / "cert.pem").write_bytes(vip_server.cert_pem)
                socket_path = ws.root / "status.sock"
                ws.write_config(ip=VIP, port=PORT, heartbeat_timeout=3,
                                startup_seconds=STARTUP_SECONDS, status_socket=str(socket_path),
                                dcus=[Dcu(dcu) for dcu in DCU_ADDRESSES])
                peer = HOST_ADDRESSES["b" if name == "a" else "a"]
                (ws.root / "keepalived.conf").write_text(
                    keepalived_config(HOST_ADDRESSES[name], peer, priority, status, socket_path))
                pair.start_ostiar(hosts[name])
            for host in hosts.values():
                host.ws.log.wait_for(rf"^Standing by: {re.escape(VIP)} is not an address", 10)
            # a first, so that it holds the address; then b, which stands by.
            pair.start_keepalived(hosts["a"])
            wait_until(lambda: pair.holders() == ["a"], TAKEOVER_BOUND, f"a holds {VIP}")
            pair.start_keepalived(hosts["b"])
            wait_until(lambda: "Entering BACKUP STATE" in pair.log_of(hosts["b"]), TAKEOVER_BOUND,
                       "b stands by")
            identities = {}
            for dcu, address in DCU_ADDRESSES.items():
                cert, key = pki.dcu(dcu, address).write(hosts["a"].ws.root, f"dcu-{dcu}")
                identities[dcu] = Identity(cert, key)
            pair.dcus = Dcus(net.ns["c"], hosts["a"].ws.root / "work" / "ca" / "ca.crt",
                             identities).__enter__()
            a = hosts["a"]
            a.ws.log.wait_for(rf"^Taking over: {re.escape(VIP)}", 10)
            a.ws.log.wait_for(r"^DCU door-\d is UP$", TAKEOVER_BOUND, count=len(DCU_ADDRESSES))
            a.ws.mail.wait_for_calls(1, STARTUP_SECONDS + 15)
            assert [s for s in subjects(a.ws) if "is serving" in s], subjects(a.ws)
            # Whatever a still mails about the start is sent before the test counts.
            wait_until(lambda: status_socket.sample(
                status_socket.metrics(a.ws.root / "status.sock"),
                "ostiar_notifications_waiting") == 0, 30, "a has nothing left to mail")
            start = time.monotonic()
            wait_until(lambda: pair.dcus.answered_since(start), TAKEOVER_BOUND, "cards answered")
            yield pair
        finally:
            pair.close()


def fault_kill_ostiar(pair: Pair, host: Host) -> Callable[[], None]:
    host.service.send(signal.SIGKILL)
    host.service.wait_exit(10)
    return lambda: pair.start_ostiar(host)


def fault_link_down(pair: Pair, host: Host) -> Callable[[], None]:
    pair.net.set_link(host.name, False)
    return lambda: pair.net.set_link(host.name, True)


def fault_stop_keepalived(pair: Pair, host: Host) -> Callable[[], None]:
    pair.stop_keepalived(host)
    return lambda: pair.start_keepalived(host)


@pytest.mark.slow
@pytest.mark.parametrize("fault", [fault_kill_ostiar, fault_link_down, fault_stop_keepalived],
                         ids=["ostiar-killed", "link-down", "keepalived-stopped"])
def test_the_standby_takes_over_with_one_summary_and_keeps_the_address(pair: Pair, fault) -> None:
    a, b = pair.hosts["a"], pair.hosts["b"]
    for host in (a, b):
        host.mails_before = len(host.ws.mail.calls())
    b_log_mark = (b.keepalived_runs, len(pair.log_of(b)))

    a_lines = len(a.ws.log.lines())
    fault_at = time.monotonic()
    bring_back = fault(pair, a)
    wait_until(lambda: pair.holders() == ["b"], TAKEOVER_BOUND, f"b alone holds {VIP}")
    wait_until(lambda: pair.dcus.answered_since(fault_at), TAKEOVER_BOUND,
               "a card answered after the fault")
    answered = min(o.ended for o in pair.dcus.since(fault_at) if o.ok and o.started >= fault_at)
    failed = [o for o in pair.dcus.since(fault_at) if not o.ok and o.started < answered]

    summary = b.ws.mail.wait_for_calls(b.mails_before + 1, STARTUP_SECONDS + TAKEOVER_BOUND)
    assert len(summary) > b.mails_before, "no summary from b"
    b.ws.log.wait_for(rf"^Taking over: {re.escape(VIP)}", 10)
    if a.service.is_running():
        # The DCUs left a: its watchdog takes them down, in the log only.
        wait_until(lambda: len([line for line in a.ws.log.lines_since(a_lines)
                                if re.fullmatch(r"ACU door-\d is DOWN", line.message)])
                   == len(DCU_ADDRESSES), WATCHDOG_BOUND, "a takes the DCUs down", interval=0.5)
        a.ws.log.wait_for(rf"^Standing by: {re.escape(VIP)} is no longer", 10)

    # The first host comes back and stands by: with nopreempt the address stays on b.
    a_log_mark = (a.keepalived_runs, len(pair.log_of(a)))
    bring_back()
    wait_until(lambda: "Entering BACKUP STATE" in pair.log_since(a, a_log_mark), 30,
               "a stands by again")
    observed_until = time.monotonic() + 3 * 1.0  # three advertisements
    while time.monotonic() < observed_until:
        assert pair.holders() == ["b"], f"{VIP} moved after a came back"
        time.sleep(0.1)
    assert "Entering MASTER STATE" in pair.log_since(b, b_log_mark)
    assert pair.dcus.answered_since(time.monotonic() - 2.0)

    new_a = subjects(a.ws)[a.mails_before:]
    new_b = subjects(b.ws)[b.mails_before:]
    takeover = answered - fault_at
    print(f"\n{fault.__name__}: first card answer {takeover:.2f} s after the fault; "
          f"{len(failed)} card requests failed; mails from a: {new_a}; mails from b: {new_b}")
    assert takeover < TAKEOVER_BOUND
    assert new_a == [], "a host without the address mails nothing"
    assert len(new_b) == 1, new_b
    assert re.fullmatch(r"ostiar on \S+ is serving: 3 of 3 DCUs up", new_b[0]), new_b
    assert not [s for s in new_a + new_b if "DOWN" in s]


@pytest.mark.slow
def test_a_split_brain_is_one_mail_from_the_host_that_lost_the_doors(pair: Pair) -> None:
    a, b = pair.hosts["a"], pair.hosts["b"]
    for host in (a, b):
        host.mails_before = len(host.ws.mail.calls())
    a_lines = len(a.ws.log.lines())
    # Only VRRP between the hosts breaks: each sends to the other at a hardware address nobody
    # has (keepalived binds its socket to the interface, past any route). b misses a's
    # advertisements and takes the address too; its gratuitous ARP draws the DCUs to it.
    for host, other, mac in (("a", "b", "02:00:00:00:00:0b"), ("b", "a", "02:00:00:00:00:0a")):
        run(*pair.net.exec_prefix(host), "ip", "neigh", "replace", HOST_ADDRESSES[other],
            "lladdr", mac, "dev", "eth0", "nud", "permanent")
    wait_until(lambda: sorted(pair.holders()) == ["a", "b"], TAKEOVER_BOUND, "both hold the VIP")
    b.ws.log.wait_for(rf"^Taking over: {re.escape(VIP)}", TAKEOVER_BOUND)
    # Both serve, as the rule on the pair's sum of ostiar_serving sees it.
    for host in (a, b):
        assert status_socket.sample(status_socket.metrics(host.ws.root / "status.sock"),
                                    "ostiar_serving") == 1, host.name

    event = r"\S+ lost all 3 DCUs at once: another host may be serving the address"
    a.ws.log.wait_for(rf"^{event}$", WATCHDOG_BOUND)
    a.ws.mail.wait_for_calls(a.mails_before + 1, 15)
    # The watchdog's DOWN lines are in a's log, one per door; its mail is the one event.
    assert len([line for line in a.ws.log.lines_since(a_lines)
                if re.fullmatch(r"ACU door-\d is DOWN", line.message)]) == len(DCU_ADDRESSES)
    new_a = subjects(a.ws)[a.mails_before:]
    new_b = subjects(b.ws)[b.mails_before:]
    print(f"\nsplit brain: mails from a: {new_a}; mails from b: {new_b}")
    assert len(new_a) == 1 and re.fullmatch(event, new_a[0]), new_a
    assert not [s for s in new_a + new_b if "DOWN" in s]


# --- without keepalived --------------------------------------------------------------------------

@pytest.fixture
def one_namespace() -> Iterator[str]:
    reason = namespaces_usable()
    if reason:
        pytest.skip(reason)
    name = f"ost{os.getpid() % 100000}s"
    run("ip", "netns", "add", name)
    try:
        run("ip", "-n", name, "link", "set", "lo", "up")
        yield name
    finally:
        run("ip", "netns", "del", name, check=False)


@pytest.mark.parametrize("nonlocal_bind", [True, False], ids=["nonlocal-bind", "local-only"])
def test_an_address_of_another_host_is_bound_only_with_nonlocal_bind(
        ws: Workspace, one_namespace: str, nonlocal_bind: bool) -> None:
    # 192.0.2.1 exists nowhere; in a namespace of its own the sysctl is the test's.
    run("ip", "netns", "exec", one_namespace, "sysctl", "-qw",
        f"net.ipv4.ip_nonlocal_bind={int(nonlocal_bind)}")
    ws.write_config(ip="192.0.2.1")
    service = ws.start(prefix=["ip", "netns", "exec", one_namespace])
    if nonlocal_bind:
        service.wait_ready(ws.binary)
        ws.log.wait_for(r"^Standing by: 192\.0\.2\.1 is not an address of this host; "
                        r"DCU changes are logged, not mailed$", 10)
        return
    assert service.wait_exit(10) == 1
    assert service.stderr == (
        "Error: Cannot assign requested address (os error 99, kind AddrNotAvailable)\n"
        "192.0.2.1 is not an address of this host; a standby host binds it with the sysctl "
        "net.ipv4.ip_nonlocal_bind=1\n")
    # A start that failed leaves nothing in the system log: above all no "Standing by", which
    # would tell the operator that a standby runs.
    ws.log.settle()
    assert ws.log.messages() == []


@pytest.mark.parametrize("standby", [True, False], ids=["standby", "single-host"])
def test_the_standby_says_so_in_its_metrics_and_its_check(
        ws: Workspace, one_namespace: str, standby: bool) -> None:
    status = status_bin()
    socket_path = ws.root / "status.sock"
    run("ip", "netns", "exec", one_namespace, "sysctl", "-qw", "net.ipv4.ip_nonlocal_bind=1")
    # 192.0.2.1 is nobody's address here: the host stands by; on loopback it serves.
    ws.write_config(ip="192.0.2.1" if standby else "127.0.0.1", status_socket=str(socket_path))
    ws.start(prefix=["ip", "netns", "exec", one_namespace]).wait_ready(ws.binary)
    wait_until(socket_path.exists, 10, "the status socket")
    serving = status_socket.sample(status_socket.metrics(socket_path), "ostiar_serving")
    check = subprocess.run([str(status), "--socket", str(socket_path), "--check"],
                           capture_output=True, text=True, timeout=30)
    if standby:
        assert serving == 0
        assert (check.returncode, check.stdout) == (
            0, "OK - standing by: 2 DCUs known | known=2;;;0;\n"), check
    else:
        assert serving == 1
        assert check.returncode == 1 and check.stdout.startswith(
            "WARNING - 2 of 2 DCUs not seen: door-1, door-2 | "), check


def test_a_single_host_on_its_own_address_neither_stands_by_nor_says_so(ws: Workspace) -> None:
    ws.write_config(startup_seconds=1)
    ws.start_ready()
    calls = ws.mail.wait_for_calls(1, 15)
    assert [subject for subject in subjects(ws)] == ["ostiar started: 0 of 2 DCUs up; "
                                                     "not seen: door-1, door-2"]
    assert not ws.log.matching(r"^(Standing by|Taking over)"), calls


def run_alive(status: Path, socket_path: Path) -> subprocess.CompletedProcess:
    return subprocess.run([str(status), "--socket", str(socket_path), "--alive"],
                          capture_output=True, text=True, timeout=30)


def test_alive_answers_for_a_running_service_and_not_for_a_stopped_one(ws: Workspace) -> None:
    status = status_bin()
    socket_path = ws.root / "status.sock"
    ws.write_config(status_socket=str(socket_path))
    service = ws.start_ready()
    wait_until(socket_path.exists, 10, "the status socket")
    alive = run_alive(status, socket_path)
    assert (alive.returncode, alive.stdout) == (0, "alive - 2 DCUs, 0 up\n"), alive
    # The start's lines first: stopped while its log writer still held them, the service would
    # send them after the pause, stamped with a time long past.
    ws.log.wait_for(r'^Starting "ostiar-https-.*" service on ', timeout=10)
    # A hung service: the socket still accepts, nothing answers.
    service.pause()
    try:
        hung = run_alive(status, socket_path)
    finally:
        service.send(signal.SIGCONT)
    assert hung.returncode == 2, hung
    assert hung.stdout.startswith("not alive - ") and hung.stdout.count("\n") == 1, hung
    service.send(signal.SIGKILL)
    service.wait_exit(10)
    gone = run_alive(status, socket_path)
    assert gone.returncode == 2 and gone.stdout.startswith("not alive - "), gone
