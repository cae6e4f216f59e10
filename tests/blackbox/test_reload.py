"""SIGHUP's reload with `[server] reload_on_sighup = true`: what changes, what is kept, how a broken
change is refused with start-up's own diagnostic, and that requests in flight never fail. Without
the setting SIGHUP changes nothing and writes nothing."""

from __future__ import annotations

import datetime
import re
import signal
import threading
import time

import pytest

import status_socket
from config_file import OMIT, Dcu
from https_client import Served, serve
from service_runner import SERVICE_UTC_OFFSET, Workspace
from syslog_collector import PRI_ERROR, PRI_INFO, PRI_WARNING

GRANTED_5 = b'{"cmd":"granted","timeout":5}'
DENIED = b'{"cmd":"denied","timeout":null}'
LOADED_AT = re.compile(
    r"^Reload failed; still running with the configuration loaded at "
    r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)$"
)


def reload(served: Served, pattern: str = r"^(Configuration reloaded: |Reload failed; )"):
    """Sends SIGHUP and waits for the reload's closing line; returns the lines it wrote: its
    warnings and errors and its summary (the tail of an earlier request's lines may come after
    the mark)."""
    mark = served.mark()
    served.service.send(signal.SIGHUP)
    served.wait_since(mark, pattern, timeout=10)
    served.ws.log.settle()
    return [(line.pri, line.message) for line in served.since(mark)
            if line.pri in (PRI_ERROR, PRI_WARNING)
            or line.message.startswith("Configuration reloaded: ")]


def up_mails(served: Served, dcu_id: str) -> list:
    return [call for call in served.ws.mail.calls() if f"DCU {dcu_id} is UP" in call.stdin]


def test_without_the_setting_sighup_changes_nothing_and_logs_nothing(ws: Workspace) -> None:
    served = serve(ws)
    # A change that a reload would apply: it must not be.
    ws.write_config(dcus=[Dcu("door-1"), Dcu("door-9")])
    mark = served.mark()

    served.service.send(signal.SIGHUP)
    refused = served.client("door-9@127.0.0.1").get("/heartbeat")
    # SIGTERM is handled after the SIGHUP: its line closes what the SIGHUP could have written.
    served.service.send(signal.SIGTERM)

    assert served.service.wait_exit(timeout=10) == 0
    assert refused.status == 401
    ws.log.settle()
    messages = [line.message for line in served.since(mark)]
    assert "SIGTERM received, stopping" in messages
    assert not [m for m in messages if "eload" in m or "restart" in m], messages


def test_reload_applies_dcus_cards_and_timeouts_and_keeps_state(ws: Workspace) -> None:
    socket = ws.root / "status.sock"
    served = serve(
        ws,
        reload_on_sighup=True,
        status_socket=str(socket),
        granted=["DEADBEEF", "04A1B2C3D4E5F6"],
        dcus=[Dcu("door-1"), Dcu("door-2", door_timeout=10), Dcu("door-4")],
    )
    door_1 = served.client("door-1@127.0.0.1")
    assert door_1.get("/heartbeat").status == 200
    assert len(served.ws.mail.wait_for_calls(1, timeout=10)) == 1
    kept_open = door_1.http1()  # a keep-alive connection across the reload
    assert kept_open.request("GET", "/card_auth_req?card_uid=CAFE").body == DENIED
    up_before = status_socket.dcus(socket)[0]
    assert up_before["state"] == "Up"

    ws.write_config(
        reload_on_sighup=True,
        status_socket=str(socket),
        granted=["DEADBEEF", "04A1B2C3D4E5F6", "CAFE"],
        # Changed: door-1 by the global timeout, door-4 by one of its own (both 5 before).
        door_timeout=7,
        dcus=[Dcu("door-3"), Dcu("door-4", door_timeout=7), Dcu("door-1")],
        email=["night@example.org"],
        sender="reloaded@example.org",
    )
    lines = reload(served)

    assert lines == [
        (
            PRI_INFO,
            "Configuration reloaded: 3 DCUs (1 added, 1 removed, 2 changed), 3 granted cards "
            "(+1 \u22120), revocation list 0 entries (+0)",
        )
    ]
    # The open connection carries on, with the new card and door-1's new (global) timeout.
    assert kept_open.request("GET", "/card_auth_req?card_uid=CAFE").body == (
        b'{"cmd":"granted","timeout":7}'
    )
    kept_open.close()
    # door-1 stays Up with its last_seen and address: its next heartbeat is no news, no mail.
    after = {entry["id"]: entry for entry in status_socket.dcus(socket)}
    assert list(after) == ["door-3", "door-4", "door-1"], "the new configuration's order"
    assert after["door-1"]["state"] == "Up"
    assert after["door-1"]["last_seen"] == up_before["last_seen"]
    assert after["door-1"]["last_address"] == up_before["last_address"]
    assert after["door-3"]["state"] == "NotSeen"
    mark = served.mark()
    assert door_1.get("/heartbeat").status == 200
    # The new DCU is served, and its first heartbeat is its only UP mail.
    assert served.client("door-3@127.0.0.1").get("/heartbeat").status == 200
    served.wait_since(mark, r"^DCU door-3 is UP$")
    assert len(served.ws.mail.wait_for_calls(2, timeout=10)) == 2
    assert len(up_mails(served, "door-1")) == 1
    assert len(up_mails(served, "door-3")) == 1
    # The next mail goes to the reloaded recipients, from the reloaded sender.
    assert up_mails(served, "door-3")[0].args == [
        "-s", "DCU door-3 is UP", "-aFrom:reloaded@example.org", "night@example.org"]
    assert not served.ws.log.matching(r"^DCU door-1 is UP$")[1:], "door-1 came up only once"
    # The removed DCU is refused as one never configured.
    assert served.client("door-2@127.0.0.1").get("/heartbeat").status == 401
    samples = status_socket.metrics(socket)
    assert status_socket.sample(samples, "ostiar_reloads_total", result="applied") == 1
    assert status_socket.sample(samples, "ostiar_reloads_total", result="failed") == 0


def test_settings_that_need_a_restart_are_kept_with_a_warning(ws: Workspace) -> None:
    served = serve(ws, reload_on_sighup=True)
    old_port = ws.port
    ws.write_config(reload_on_sighup=True, port=old_port + 1, heartbeat_timeout=120,
                    status_socket=str(ws.root / "new.sock"), log_threshold="error")

    lines = reload(served, r"needs a restart.*global\.dcu\.heartbeat_timeout|"
                           r"global\.dcu\.heartbeat_timeout needs a restart")

    assert lines[0][1].startswith("Configuration reloaded: 2 DCUs (0 added, 0 removed, 0 changed)")
    assert sorted(lines[1:]) == sorted([
        (PRI_WARNING,
         f"server.port needs a restart to change: still {old_port}, the configuration now says "
         f"{old_port + 1}"),
        (PRI_WARNING,
         "status.socket needs a restart to change: still none, the configuration now says "
         f"{ws.root / 'new.sock'}"),
        (PRI_WARNING,
         "global.dcu.heartbeat_timeout needs a restart to change: still 90, the configuration "
         "now says 120"),
        (PRI_WARNING,
         "log.level needs a restart to change: still debug, the configuration now says error"),
    ])
    assert served.client().get("/heartbeat").status == 200, "still on the old port"
    assert not (ws.root / "new.sock").exists()


BROKEN = {
    "TOML syntax": lambda ws: ws.config_path.write_text(ws.config_path.read_text() + "\n[server\n"),
    "missing key": lambda ws: ws.write_config(reload_on_sighup=True, door_timeout=OMIT),
    "wrong type": lambda ws: ws.write_config(reload_on_sighup=True, port="8443"),
    "key of another certificate": lambda ws: (ws.work_dir / "key.pem").write_bytes(
        ws.pki.other_ca.issue_server().key_pem
    ),
    "no CA file": lambda ws: (ws.work_dir / "ca" / "ca.crt").unlink(),
}


@pytest.mark.parametrize("break_it", BROKEN.values(), ids=BROKEN.keys())
def test_a_broken_change_is_refused_as_start_up_words_it(ws: Workspace, break_it) -> None:
    socket = ws.root / "status.sock"
    served = serve(ws, reload_on_sighup=True, granted=["DEADBEEF"], status_socket=str(socket))
    started = datetime.datetime.now(datetime.timezone.utc) + SERVICE_UTC_OFFSET
    good_files = {path: path.read_bytes() for path in
                  (ws.config_path, ws.work_dir / "key.pem", ws.work_dir / "ca" / "ca.crt")}
    # Would be applied with the rest, were the rest good.
    ws.write_config(reload_on_sighup=True, granted=["DEADBEEF", "CAFE"], dcus=[Dcu("door-1")],
                    status_socket=str(socket))
    break_it(ws)

    lines = reload(served, r"^Reload failed; ")

    # The same files at start-up: the diagnostic the reload must repeat.
    second = ws.start()
    assert second.wait_exit(timeout=10) in (1, 101)
    diagnostic = second.stderr.rstrip("\n")
    assert diagnostic and "\n" not in diagnostic
    assert lines[0] == (PRI_ERROR, diagnostic)
    assert len(lines) == 2 and lines[1][0] == PRI_ERROR
    loaded_at = LOADED_AT.match(lines[1][1])
    assert loaded_at, lines[1][1]
    shown = datetime.datetime.strptime(loaded_at.group(1), "%Y-%m-%d %H:%M:%S")
    assert abs(shown - started.replace(tzinfo=None)) < datetime.timedelta(seconds=30)

    # Nothing changed: door-2 is still served, CAFE still denied, handshakes still work. (The
    # good files come back first: the test's clients trust the CA file too.)
    for path, content in good_files.items():
        path.write_bytes(content)
    assert served.service.is_running()
    assert served.client("door-2@127.0.0.1").get("/heartbeat").status == 200
    assert served.client().get("/card_auth_req?card_uid=CAFE").body == DENIED
    assert served.client().get("/card_auth_req?card_uid=DEADBEEF").body == GRANTED_5

    samples = status_socket.metrics(socket)
    assert status_socket.sample(samples, "ostiar_reloads_total", result="failed") == 1
    assert status_socket.sample(samples, "ostiar_last_reload_success") == 0

    # Once the files are good again, the next reload applies them.
    ws.write_config(reload_on_sighup=True, granted=["DEADBEEF", "CAFE"], dcus=[Dcu("door-1")],
                    status_socket=str(socket))
    lines = reload(served)
    assert lines[0][1].startswith("Configuration reloaded: 1 DCUs (0 added, 1 removed, 0 changed)")
    assert served.client().get("/card_auth_req?card_uid=CAFE").body == GRANTED_5


def test_sighups_during_a_reload_lead_to_one_more(ws: Workspace) -> None:
    served = serve(ws, reload_on_sighup=True)
    mark = served.mark()

    for _ in range(5):
        served.service.send(signal.SIGHUP)
    served.wait_since(mark, r"^Configuration reloaded: ")
    # A marker: a reload of a changed file, sent once the five have been answered at least once.
    # Reloads run one after another, so every reload of the five logs before the marker's.
    ws.write_config(reload_on_sighup=True, dcus=[Dcu("door-1"), Dcu("door-2"), Dcu("door-3")])
    served.service.send(signal.SIGHUP)
    served.wait_since(mark, r"^Configuration reloaded: 3 DCUs \(1 added")
    ws.log.settle()

    messages = [line.message for line in served.since(mark)]
    marker = next(i for i, m in enumerate(messages) if m.startswith("Configuration reloaded: 3"))
    of_the_five = [m for m in messages[:marker] if m.startswith("Configuration reloaded: 2 DCUs")]
    # The five arrive within microseconds: one reload, or two when some came during the first.
    assert 1 <= len(of_the_five) <= 2, messages


def _steady_load(served: Served, dcu_id: str, mode: str, stop: threading.Event,
                 problems: list[str], counts: dict[str, int]) -> None:
    """Requests without pause until `stop` (at most 5000): on one HTTP/1.1 keep-alive
    connection, on one HTTP/2 connection with streams in flight, or each on a new connection (a
    new handshake), alternating the protocols. Every reply must be the right one."""
    client = served.client(f"{dcu_id}@127.0.0.1")
    targets = [("/heartbeat", None), ("/card_auth_req?card_uid=DEADBEEF", GRANTED_5)]

    def check(target: str, want: bytes | None, status: int, body: bytes) -> None:
        counts[mode] = counts.get(mode, 0) + 1
        if status != 200 or (want is not None and body != want):
            problems.append(f"{mode} {target}: {status} {body!r}")

    try:
        if mode == "http1":
            with client.http1() as connection:
                for _ in range(5000):
                    if stop.is_set():
                        return
                    for target, want in targets:
                        got = connection.request("GET", target)
                        check(target, want, got.status, got.body)
        elif mode == "http2":
            with client.http2() as connection:
                for _ in range(5000):
                    if stop.is_set():
                        return
                    streams = [connection.start("GET", target) for target, _ in targets]
                    for (target, want), got in zip(targets, connection.wait(streams)):
                        check(target, want, got.status, got.body)
        else:
            for round_number in range(5000):
                if stop.is_set():
                    return
                target, want = targets[round_number % 2]
                got = client.get(target, http2=round_number % 4 >= 2)
                check(target, want, got.status, got.body)
    except Exception as error:  # noqa: BLE001  (a failed request of any kind is the finding)
        problems.append(f"{mode}: {error!r}")


def test_reloads_under_steady_load_fail_no_request(ws: Workspace) -> None:
    dcus = [Dcu("door-1"), Dcu("door-2"), Dcu("door-3")]
    served = serve(ws, reload_on_sighup=True, granted=["DEADBEEF"], dcus=dcus)
    stop = threading.Event()
    problems: list[str] = []
    counts: dict[str, int] = {}
    threads = [
        threading.Thread(target=_steady_load, args=(served, dcu_id, mode, stop, problems, counts))
        for dcu_id, mode in (("door-1", "http1"), ("door-2", "http2"), ("door-3", "handshakes"))
    ]
    for thread in threads:
        thread.start()
    try:
        mark = served.mark()
        for n in range(1, 7):
            # Every other reload adds a DCU and a card, the next takes them away again.
            extra = n % 2 == 1
            ws.write_config(reload_on_sighup=True,
                            granted=["DEADBEEF", "CAFE"] if extra else ["DEADBEEF"],
                            dcus=dcus + [Dcu("door-9")] if extra else dcus)
            before = dict(counts)
            served.service.send(signal.SIGHUP)
            served.wait_since(mark, r"^Configuration reloaded: ", count=n, timeout=20)
            # Load kept flowing across this reload on every kind of connection.
            deadline = time.monotonic() + 20
            while any(counts.get(mode, 0) <= before.get(mode, 0) for mode in
                      ("http1", "http2", "handshakes")) and time.monotonic() < deadline:
                time.sleep(0.01)
    finally:
        stop.set()
        for thread in threads:
            thread.join(timeout=60)
    assert problems == []
    assert all(counts.get(mode, 0) > 6 for mode in ("http1", "http2", "handshakes")), counts
    assert not served.ws.log.matching(r"^Reload failed"), "every reload was applied"
