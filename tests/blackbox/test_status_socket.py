"""The status socket: /dcus, /metrics and /tls-failures through the real socket of the running
service, the socket file's life (mode, stale file, removal at exit), and ostiar-status on top."""

from __future__ import annotations

import datetime
import os
import re
import signal
import socket
import stat
import subprocess
import time
from pathlib import Path

import pytest

import status_socket as status
from config_file import Dcu
from https_client import Identity, Served, refused_handshake, wait_serving

# Configuration order that neither sorting nor hashing would give.
DCUS = [Dcu("door-9"), Dcu("door-1", door_timeout=10), Dcu("door-5")]
ORDER = ["door-9", "door-1", "door-5"]


def socket_path(ws) -> Path:
    return ws.root / "status.sock"


@pytest.fixture(scope="module")
def served(module_ws):
    """One service for the tests that only read and add traffic; no DCU goes down while they
    run."""
    module_ws.write_config(dcus=DCUS, heartbeat_timeout=3600,
                           status_socket=str(socket_path(module_ws)))
    service = module_ws.start_ready()
    wait_serving(module_ws, service)
    yield Served(module_ws, service)
    assert service.is_running(), f"the service ended; stderr: {service.stderr!r}"


def run_status(status_bin: Path, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(status_bin), *args], capture_output=True, text=True, timeout=30)


def heartbeat(served: Served, dcu: str, http2: bool = False):
    response = served.client(f"{dcu}@127.0.0.1").get("/heartbeat", http2=http2)
    assert response.status == 200, response
    return response


def test_dcus_follow_heartbeats_in_configuration_order(served: Served, status_bin: Path) -> None:
    path = socket_path(served.ws)
    before = status.dcus(path)
    assert [entry["id"] for entry in before] == ORDER
    assert before[1] == {"id": "door-1", "state": "NotSeen", "last_seen": None,
                         "seconds_since_heartbeat": None, "door_timeout": 10,
                         "last_address": None}
    check = run_status(status_bin, "--socket", str(path), "--check")
    assert (check.returncode, check.stdout) == (
        1, "WARNING - 3 of 3 DCUs not seen: door-9, door-1, door-5"
           " | up=0;;;0;3 down=0;;0;0;3 notseen=3;;;0;3 notup=3;0;;0;3\n"), check

    sent_at = datetime.datetime.now(datetime.timezone.utc)
    response = heartbeat(served, "door-1")
    after = {entry["id"]: entry for entry in status.dcus(path)}
    door_1 = after["door-1"]
    assert door_1["state"] == "Up"
    seen = datetime.datetime.fromisoformat(door_1["last_seen"].replace("Z", "+00:00"))
    assert abs((seen - sent_at).total_seconds()) < 5, door_1
    assert door_1["seconds_since_heartbeat"] in (0, 1)
    assert door_1["door_timeout"] == 10
    assert door_1["last_address"] == f"127.0.0.1:{response.client_port}"
    assert after["door-9"]["state"] == after["door-5"]["state"] == "NotSeen"
    assert after["door-9"]["door_timeout"] == 5

    table = run_status(status_bin, "--socket", str(path))
    assert table.returncode == 0, table
    lines = [line.split() for line in table.stdout.splitlines()]
    assert lines[0] == ["ID", "STATE", "LAST", "HEARTBEAT", "ADDRESS"]
    assert [line[0] for line in lines[1 : len(ORDER) + 1]] == ORDER
    # Under the table, after a blank line: when the configuration was loaded, in local time.
    assert lines[len(ORDER) + 1] == []
    assert re.fullmatch(r"Configuration loaded at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d",
                        table.stdout.splitlines()[-1]), table.stdout
    assert lines[2][:2] == ["door-1", "Up"]
    assert lines[2][2:4] in (["0", "s"], ["1", "s"]) and lines[2][4] == "ago"
    assert lines[2][5] == f"127.0.0.1:{response.client_port}"
    assert lines[1] == ["door-9", "NotSeen", "never", "-"]

    heartbeat(served, "door-9")
    heartbeat(served, "door-5", http2=True)
    check = run_status(status_bin, "--socket", str(path), "--check")
    assert (check.returncode, check.stdout) == (
        0, "OK - 3 DCUs up | up=3;;;0;3 down=0;;0;0;3 notseen=0;;;0;3 notup=0;0;;0;3\n"), check

    raw = run_status(status_bin, "--socket", str(path), "--json")
    assert raw.returncode == 0, raw
    assert [(e["id"], e["state"]) for e in status.json.loads(raw.stdout)] == [
        (dcu, "Up") for dcu in ORDER]


def test_failed_handshakes_are_listed_with_their_reason_and_counted(served: Served) -> None:
    path = socket_path(served.ws)
    before = status.metrics(path)
    mark = served.mark()
    stranger = served.clients.identity(served.ws.pki.client("intruder@127.0.0.3",
                                                            ca=served.ws.pki.other_ca))
    stranger_port = refused_handshake(served, stranger, "127.0.0.3")
    anonymous_port = refused_handshake(served, Identity.none(), "127.0.0.4")

    failures = status.get(path, "/tls-failures")
    assert failures.headers["content-type"] == "application/json"
    by_peer = {entry["peer_address"]: entry for entry in failures.json()}
    unknown = by_peer[f"127.0.0.3:{stranger_port}"]
    assert unknown["kind"] == "unknown_ca"
    assert unknown["reason"] == "unable to get local issuer certificate"
    assert unknown["common_name"] == "intruder@127.0.0.3"
    anonymous = by_peer[f"127.0.0.4:{anonymous_port}"]
    assert anonymous["kind"] == "no_certificate"
    assert anonymous["reason"] == "peer did not return a certificate"
    assert anonymous["common_name"] is None
    when = datetime.datetime.fromisoformat(anonymous["time"].replace("Z", "+00:00"))
    assert abs((datetime.datetime.now(datetime.timezone.utc) - when).total_seconds()) < 30

    after = status.metrics(path)
    for reason in ("unknown_ca", "no_certificate"):
        name = "ostiar_tls_handshake_failures_total"
        assert status.sample(after, name, reason=reason) == (
            status.sample(before, name, reason=reason) + 1), reason
    # A request after them: its access line follows any line they left.
    assert served.request_lines(mark, served.client().get("/"))
    assert not [line for line in served.since(mark) if "127.0.0.3" in line.message
                or "127.0.0.4" in line.message], "failed handshakes must stay out of the log"


def test_one_client_cannot_push_the_others_out_of_the_failures(served: Served) -> None:
    # A stranger that fails a handshake, then one client that fails far more than the list holds.
    path = socket_path(served.ws)
    stranger = served.clients.identity(served.ws.pki.client("stranger@127.0.0.6",
                                                            ca=served.ws.pki.other_ca))
    stranger_port = refused_handshake(served, stranger, "127.0.0.6")
    flooder = served.clients.identity(served.ws.pki.client("door-1@127.0.0.1",
                                                           ca=served.ws.pki.other_ca))
    for _ in range(70):
        refused_handshake(served, flooder, "127.0.0.7")

    entries = status.get(path, "/tls-failures").json()
    peers = [entry["peer_address"] for entry in entries]
    assert f"127.0.0.6:{stranger_port}" in peers
    from_flooder = [peer for peer in peers if peer.startswith("127.0.0.7:")]
    assert 1 <= len(from_flooder) <= 4, peers
    assert len(entries) <= 64


def test_a_handshake_that_never_comes_is_listed_as_timeout(served: Served) -> None:
    path = socket_path(served.ws)
    before = status.metrics(path)
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as silent:
        silent.settimeout(20)
        silent.bind(("127.0.0.5", 0))
        port = silent.getsockname()[1]
        silent.connect(("127.0.0.1", served.port))
        silent.sendall(b"\x16\x03\x01")  # the start of a TLS record, and then nothing
        assert silent.recv(1) == b""  # closed by the service after its 5 s
    entries = [entry for entry in status.get(path, "/tls-failures").json()
               if entry["peer_address"] == f"127.0.0.5:{port}"]
    assert entries == [{"time": entries[0]["time"], "peer_address": f"127.0.0.5:{port}",
                        "kind": "timeout", "reason": "handshake timed out",
                        "common_name": None}]
    after = status.metrics(path)
    name = "ostiar_tls_handshake_failures_total"
    assert status.sample(after, name, reason="timeout") == (
        status.sample(before, name, reason="timeout") + 1)
    assert status.sample(after, name, reason="other") == status.sample(before, name, reason="other")


def test_metrics_count_requests_connections_and_handshakes(served: Served) -> None:
    path = socket_path(served.ws)
    before = status.metrics(path)
    heartbeat(served, "door-1")
    heartbeat(served, "door-1", http2=True)
    assert served.client("door-1@127.0.0.1").get("/nowhere").status == 404
    held = served.client("door-1@127.0.0.1").connect(["http/1.1"])
    try:
        served.ws.log.wait_for(r'"GET /nowhere HTTP/1.1" 404', 5)
        # The service counts a handshake once its own side has finished, which can come a moment
        # after the client has seen the handshake end.
        handshakes = "ostiar_tls_handshakes_total"
        deadline = time.monotonic() + 5
        while True:
            after = status.metrics(path)
            if (status.sample(after, handshakes) - status.sample(before, handshakes) >= 4
                    or time.monotonic() > deadline):
                break
            time.sleep(0.05)
        assert status.sample(after, "ostiar_open_connections") >= 1
    finally:
        held.close()

    def grew(name: str, **labels: str) -> float:
        return status.sample(after, name, **labels) - status.sample(before, name, **labels)

    requests = "ostiar_requests_total"
    assert grew(requests, route="/heartbeat", status="200", protocol="HTTP/1.1") == 1
    assert grew(requests, route="/heartbeat", status="200", protocol="HTTP/2.0") == 1
    assert grew(requests, route="other", status="404", protocol="HTTP/1.1") == 1
    assert grew("ostiar_tls_handshakes_total") >= 4
    assert grew("ostiar_log_lines_written_total") > 0
    assert status.sample(after, "ostiar_log_lines_lost_total") == 0
    assert status.sample(after, "ostiar_mails_failed_total") == 0
    assert {state: status.sample(after, "ostiar_dcus", state=state)
            for state in ("Up", "Down", "NotSeen")} == {"Up": 3, "Down": 0, "NotSeen": 0}
    assert status.sample(after, "ostiar_build_info", version="0.1.0") == 1
    started = status.sample(after, "process_start_time_seconds")
    assert served.service.started - 60 < started - time.time() + time.monotonic() < time.monotonic()


def test_metrics_name_each_configured_dcu_and_no_other(served: Served) -> None:
    path = socket_path(served.ws)
    # A client that is no configured DCU is refused and never becomes a label.
    assert served.client("intruder@127.0.0.1").get("/heartbeat").status == 401
    before = time.time()
    heartbeat(served, "door-5")
    after = time.time()
    samples = status.metrics(path)

    def ids(name: str) -> set[str]:
        return {dict(labels)["id"] for (sample, labels) in samples if sample == name}

    assert ids("ostiar_dcu_up") == ids("ostiar_dcu_notify") == set(ORDER)
    assert ids("ostiar_dcu_state") == set(ORDER)
    assert status.sample(samples, "ostiar_dcu_up", id="door-5") == 1
    assert {state: status.sample(samples, "ostiar_dcu_state", id="door-5", state=state)
            for state in ("Up", "Down", "NotSeen")} == {"Up": 1, "Down": 0, "NotSeen": 0}
    stamp = status.sample(samples, "ostiar_dcu_last_heartbeat_timestamp_seconds", id="door-5")
    assert before - 1 <= stamp <= after + 1
    assert status.sample(samples, "ostiar_dcu_notify", id="door-5") == 1
    # A DCU's series agree with /dcus: up exactly when Up, a heartbeat time only once seen.
    for entry in status.dcus(path):
        up = status.sample(samples, "ostiar_dcu_up", id=entry["id"])
        assert up == (1 if entry["state"] == "Up" else 0), entry
        stamped = ("ostiar_dcu_last_heartbeat_timestamp_seconds",
                   (("id", entry["id"]),)) in samples
        assert stamped == (entry["last_seen"] is not None), entry


def test_answers_get_on_its_three_paths_only(served: Served) -> None:
    path = socket_path(served.ws)
    assert status.get(path, "/nowhere").status == 404
    refused = status.get(path, "/dcus", method="POST")
    assert (refused.status, refused.headers.get("allow")) == (405, "GET")
    with_body = status.request(
        path, b"GET /dcus HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc")
    assert status.parse_response(with_body).status == 400
    huge = status.request(path, b"GET /dcus HTTP/1.1\r\nX: " + b"a" * 8192 + b"\r\n\r\n")
    assert status.parse_response(huge).status == 431


def _idle_connection(path: Path) -> socket.socket:
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(str(path))
    return sock


def test_held_connections_cannot_blind_the_status(served: Served, status_bin: Path) -> None:
    # A member of the group keeps more connections open than the socket serves at once, opening
    # new ones all the time: each request still gets its answer, in place of the oldest idle one.
    path = socket_path(served.ws)
    held = []
    try:
        for _ in range(20):
            held += [_idle_connection(path) for _ in range(4)]
            check = run_status(status_bin, "--socket", str(path), "--check")
            assert not check.stdout.startswith("UNKNOWN"), check
        # The replaced ones were closed, unanswered.
        held[0].settimeout(20)
        assert held[0].recv(1) == b""
    finally:
        for sock in held:
            sock.close()
    assert status.get(path, "/dcus").status == 200


def test_a_silent_connection_is_cut_off_after_a_second(served: Served) -> None:
    path = socket_path(served.ws)
    with _idle_connection(path) as silent:
        silent.settimeout(20)
        started = time.monotonic()
        assert silent.recv(1) == b""
        waited = time.monotonic() - started
    # Well below the 5 s that a whole exchange may take (generous, for a loaded machine).
    assert waited < 4, waited
    # The first bytes in time, the rest later, within the 5 s: answered.
    with _idle_connection(path) as slow:
        slow.settimeout(20)
        slow.sendall(b"GET /dcus HTTP/1.1\r\n")
        time.sleep(1.5)  # what is under test: a request may take longer than the first-byte limit
        slow.sendall(b"Host: x\r\n\r\n")
        answer = b"".join(iter(lambda: slow.recv(65536), b""))
    assert status.parse_response(answer).status == 200


@pytest.mark.slow
def test_watchdog_takes_silent_dcus_down(ws, status_bin: Path) -> None:
    path = socket_path(ws)
    ws.write_config(heartbeat_timeout=1, status_socket=str(path))
    service = ws.start_ready()
    wait_serving(ws, service)
    served = Served(ws, service)
    heartbeat(served, "door-1")
    assert status.states(path) == {"door-1": "Up", "door-2": "NotSeen"}
    # The first scan runs 30 s after the start.
    status.wait_for_states(path, {"door-1": "Down", "door-2": "Down"}, timeout=45)
    entry, never_heard = status.dcus(path)
    assert entry["seconds_since_heartbeat"] >= 25, entry
    # Down without a heartbeat: no time, not the start's.
    assert (never_heard["last_seen"], never_heard["seconds_since_heartbeat"]) == (None, None)
    one = run_status(status_bin, "--socket", str(path), "--check", "--dcu", "door-2")
    assert (one.returncode, one.stdout) == (
        2, "CRITICAL - door-2 Down, last heartbeat never | up=0;;;0;1\n"), one
    check = run_status(status_bin, "--socket", str(path), "--check")
    assert (check.returncode, check.stdout) == (
        2, "CRITICAL - 2 of 2 DCUs down: door-1, door-2"
           " | up=0;;;0;2 down=2;;0;0;2 notseen=0;;;0;2 notup=2;0;;0;2\n"), check
    metrics = status.metrics(path)
    assert status.sample(metrics, "ostiar_dcus", state="Down") == 2
    # door-1 UP and two DOWN: a mail counts once its `mail` has exited, a moment after the scan.
    deadline = time.monotonic() + 10
    while status.sample(metrics, "ostiar_mails_sent_total") < 3 and time.monotonic() < deadline:
        time.sleep(0.1)
        metrics = status.metrics(path)
    assert status.sample(metrics, "ostiar_mails_sent_total") == 3
    heartbeat(served, "door-2")
    check = run_status(status_bin, "--socket", str(path), "--check")
    assert (check.returncode, check.stdout) == (
        2, "CRITICAL - 1 of 2 DCUs down: door-1"
           " | up=1;;;0;2 down=1;;0;0;2 notseen=0;;;0;2 notup=1;0;;0;2\n"), check


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGQUIT])
def test_socket_is_0660_and_removed_at_exit(ws, sig: signal.Signals) -> None:
    path = socket_path(ws)
    ws.write_config(status_socket=str(path))
    service = ws.start_ready()
    wait_serving(ws, service)
    mode = os.lstat(path).st_mode
    assert stat.S_ISSOCK(mode)
    assert stat.S_IMODE(mode) == 0o660
    assert os.lstat(path).st_gid == os.getgid()
    service.send(sig)
    assert service.wait_exit() == 0
    assert not path.exists()


def test_stale_socket_is_replaced(ws) -> None:
    path = socket_path(ws)
    left_behind = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    left_behind.bind(str(path))
    left_behind.close()  # the file stays, nobody listens: as after a crash
    ws.write_config(status_socket=str(path))
    service = ws.start_ready()
    wait_serving(ws, service)
    assert status.states(path) == {"door-1": "NotSeen", "door-2": "NotSeen"}


def _regular_file(path: Path):
    path.write_text("keep me\n")
    return None


def _live_socket(path: Path):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(path))
    listener.listen()
    return listener


class _BusyListener:
    """A live listener that never accepts, its backlog full: a blocking connect would wait."""

    def __init__(self, path: Path) -> None:
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(str(path))
        self.listener.listen(0)
        self.waiting = []
        while True:
            client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            client.setblocking(False)
            try:
                client.connect(str(path))
            except BlockingIOError:
                client.close()
                break
            self.waiting.append(client)

    def close(self) -> None:
        for client in self.waiting:
            client.close()
        self.listener.close()


@pytest.mark.parametrize("occupy, place, message", [
    (_regular_file, "status.sock", "the path exists and is not a socket"),
    (_live_socket, "status.sock", "another process is listening on it"),
    (_BusyListener, "status.sock", "another process is listening on it"),
    (None, "missing/status.sock", "No such file or directory (os error 2, kind NotFound)"),
    (None, "x" * 120, "the path is longer than 107 bytes"),
])
def test_unusable_path_ends_start_up(ws, occupy, place: str, message: str) -> None:
    path = ws.root / place
    holder = occupy(path) if occupy else None
    try:
        ws.write_config(status_socket=str(path))
        service = ws.start()
        assert service.wait_exit() == 1
        assert service.stderr == f"Error: status socket {path}: {message}\n"
        if occupy is _regular_file:
            assert path.read_text() == "keep me\n"
        if occupy in (_live_socket, _BusyListener):
            assert stat.S_ISSOCK(os.lstat(path).st_mode)
    finally:
        if holder:
            holder.close()


def test_ostiar_status_reports_an_absent_service(ws, status_bin: Path) -> None:
    path = socket_path(ws)
    check = run_status(status_bin, "--socket", str(path), "--check")
    assert check.returncode == 3, check
    assert check.stdout.startswith(f"UNKNOWN - cannot ask ostiar at {path}: "), check
    table = run_status(status_bin, "--socket", str(path))
    assert table.returncode == 1 and table.stdout == "", table
    assert str(path) in table.stderr
