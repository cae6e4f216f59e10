"""ostiar-dcu against the real service: the commissioning commands print what the service
answered and decode it, failures give clear messages and exit statuses, and load runs count what
the service really served."""

from __future__ import annotations

import datetime
import json
import re
import socket
import time

import pytest

from dcu_fixtures import SIMULATED, DcuService, dcu_bin, dcu_service  # noqa: F401
from syslog_collector import PRI_ERROR

HEX_STAMP = re.compile(r'^\{"unix_timestamp":"0x([0-9A-F]+)"\}$', re.M)
SERVER_TIME = re.compile(
    r"^server time: (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) UTC \(local clock .*, offset ([+-]\d+) s",
    re.M,
)
ACCESS = re.compile(r'^\S+ "GET (/[a-z_]*)\S* HTTP/(?:1\.1|2\.0)" (\d{3}) \d+ "-" "ostiar-dcu" ')
PROTOCOLS = {"http1": ("--http1", "HTTP/1.1 200 OK", "ALPN http/1.1"),
             "http2": ("--http2", "HTTP/2 200", "ALPN h2")}


def dcu(run, dcu_bin, *args, timeout: float = 60.0):
    return run([dcu_bin, *args], timeout=timeout)


def wait_for_access_lines(service: DcuService, mark: int, count: int) -> list[tuple[str, str]]:
    """(path, status) of the simulator's requests logged after `mark`, once `count` have come
    (the access line is written just after the response, so it may trail the client a little).
    A load run leaves some 100,000 lines for the collector to parse, which a busy machine takes
    many seconds over; each poll looks only at the lines that came since the last, so the wait
    does not starve the collector."""
    deadline = time.monotonic() + 60
    found: list[tuple[str, str]] = []
    while True:
        new_lines = service.workspace.log.lines_since(mark)
        mark += len(new_lines)
        for line in new_lines:
            match = ACCESS.match(line.message)
            if match:
                found.append((match.group(1), match.group(2)))
        if len(found) >= count or time.monotonic() > deadline:
            return found
        time.sleep(0.05)


@pytest.mark.parametrize("protocol", ["http1", "http2"])
def test_heartbeat_prints_the_reply_and_the_decoded_server_time(
    run, dcu_bin, dcu_service, protocol
):
    flag, status_line, alpn = PROTOCOLS[protocol]
    result = dcu(run, dcu_bin, *dcu_service.args("door-1", flag), "heartbeat")
    assert result.returncode == 0, result.describe()
    out = result.stdout
    assert status_line in out.splitlines(), out
    assert alpn in out and "CN door-1@127.0.0.1" in out, out
    stamp = HEX_STAMP.search(out)
    decoded = SERVER_TIME.search(out)
    assert stamp and decoded, out
    sent = int(stamp.group(1), 16)
    shown = datetime.datetime.strptime(decoded.group(1), "%Y-%m-%d %H:%M:%S")
    assert shown.replace(tzinfo=datetime.timezone.utc).timestamp() == sent, out
    assert abs(sent - time.time()) < 5
    assert abs(int(decoded.group(2))) <= 2, out


@pytest.mark.parametrize(
    "identity, card, protocol, body, meaning",
    [
        ("door-1", "DEADBEEF", "http1", '{"cmd":"granted","timeout":5}',
         "card granted, door timeout 5 s"),
        ("door-2", "04A1B2C3D4E5F6", "http2", '{"cmd":"granted","timeout":10}',
         "card granted, door timeout 10 s"),
        ("door-1", "deadbeef", "http1", '{"cmd":"denied","timeout":null}', "card denied"),
        ("door-2", "DEADBEEF0", "http2", '{"cmd":"denied","timeout":null}', "card denied"),
    ],
)
def test_card_prints_the_decision(
    run, dcu_bin, dcu_service, identity, card, protocol, body, meaning
):
    flag, status_line, _ = PROTOCOLS[protocol]
    result = dcu(run, dcu_bin, *dcu_service.args(identity, flag), "card", card)
    assert result.returncode == 0, result.describe()
    lines = result.stdout.splitlines()
    assert status_line in lines and body in lines and meaning in lines, result.describe()


@pytest.mark.parametrize("protocol", ["http1", "http2"])
def test_event_reaches_the_service_log_with_its_fields(run, dcu_bin, dcu_service, protocol):
    # A UID with a space and an ampersand must arrive unchanged, so the query is encoded.
    uid = f"A B&C={protocol}"
    result = dcu(run, dcu_bin, *dcu_service.args("door-2", PROTOCOLS[protocol][0]),
                 "event", "17", "3", uid)
    assert result.returncode == 0, result.describe()
    assert result.stdout.splitlines()[-1] == "OK", result.stdout
    expected = f'DCU ID: door-2 - DcuEvent {{ time: 17, event: 3, card_uid: "{uid}" }}'
    dcu_service.workspace.log.wait_for(re.escape(expected) + "$", timeout=5)


def test_event_now_sends_the_current_time(run, dcu_bin, dcu_service):
    before = int(time.time())
    result = dcu(run, dcu_bin, *dcu_service.args("door-1"), "event", "now", "255", "CAFE")
    after = int(time.time())
    assert result.returncode == 0, result.describe()
    line = dcu_service.workspace.log.wait_for(r'card_uid: "CAFE" \}$', timeout=5)[-1].message
    sent = int(re.search(r"time: (\d+), event: 255,", line).group(1))
    assert before <= sent <= after


def test_get_sends_the_path_as_it_stands(run, dcu_bin, dcu_service):
    result = dcu(run, dcu_bin, *dcu_service.args("door-1"), "get", "/")
    assert result.returncode == 0, result.describe()
    assert result.stdout.splitlines()[-1] == "Hi DCU"
    missing = dcu(run, dcu_bin, *dcu_service.args("door-1"), "get", "/heartbeat/")
    assert missing.returncode == 1, missing.describe()
    assert "HTTP/1.1 404 Not Found" in missing.stdout.splitlines()


@pytest.mark.parametrize("protocol", ["http1", "http2"])
def test_unconfigured_dcu_gets_401_and_exit_1(run, dcu_bin, dcu_service, protocol):
    result = dcu(run, dcu_bin, *dcu_service.args("unknown-9", PROTOCOLS[protocol][0]), "heartbeat")
    assert result.returncode == 1, result.describe()
    status = "HTTP/1.1 401 Unauthorized" if protocol == "http1" else "HTTP/2 401"
    assert status in result.stdout.splitlines(), result.describe()
    assert "server time" not in result.stdout


@pytest.mark.parametrize(
    "identity, server_ca, message",
    [
        # The service refuses a client certificate from another CA during the handshake.
        ("rogue-1", "ca", "TLS handshake failed: "),
        # The client refuses a server certificate that does not chain to the given CA.
        ("door-1", "other_ca", "TLS handshake failed: certificate verify failed"),
    ],
)
def test_tls_failures_are_named(run, dcu_bin, dcu_service, identity, server_ca, message):
    ca = getattr(dcu_service, server_ca)
    result = dcu(run, dcu_bin, *dcu_service.args(identity, ca=ca), "heartbeat")
    assert result.returncode == 1, result.describe()
    assert result.stderr.startswith(message), result.describe()
    assert result.stdout == ""


def test_connection_failures_and_timeouts(run, dcu_bin, dcu_service):
    # A listener that never accepts: TCP connects, the TLS handshake never gets an answer.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        port = silent.getsockname()[1]
        started = time.monotonic()
        hung = dcu(run, dcu_bin, "--server", f"127.0.0.1:{port}", "--insecure", "--timeout", "300",
                   "heartbeat")
        took = time.monotonic() - started
    assert hung.returncode == 1, hung.describe()
    assert hung.stderr.strip() == "TLS handshake not complete within 300 ms"
    assert took < 5
    # Nobody listens on the port any more.
    refused = dcu(run, dcu_bin, "--server", f"127.0.0.1:{port}", "--insecure", "heartbeat")
    assert refused.returncode == 1, refused.describe()
    assert refused.stderr.startswith(f"cannot connect to 127.0.0.1:{port}: "), refused.describe()


LOAD_MODES = {
    "http1-keep-alive": ["--http1"],
    "http2-keep-alive": ["--http2", "--streams", "2"],
    "http1-new-connection": ["--http1", "--new-connection-per-request"],
    "http2-new-connection": ["--http2", "--new-connection-per-request"],
}


@pytest.mark.parametrize("mode", list(LOAD_MODES))
def test_load_run_counts_what_the_service_served(run, dcu_bin, dcu_service, mode):
    log = dcu_service.workspace.log
    mark = len(log.lines())
    # Every simulated DCU connects from the address in its own certificate; a mix-up of
    # identities would show as 401 errors.
    args = ["--server", dcu_service.server, "--ca", str(dcu_service.ca), "--source", "cn",
            *LOAD_MODES[mode], "load", "--dcus", "3", "--duration", "2",
            "--cert-dir", str(dcu_service.sim_dir), "--json", "-"]
    result = dcu(run, dcu_bin, *args)
    assert result.returncode == 0, result.describe()
    report = json.loads(result.stdout)
    assert "latency" in result.stderr and "client CPU" in result.stderr  # the table

    requests = report["requests"]
    assert requests > 0 and report["ok"] == requests, report
    assert report["errors"]["total"] == 0 and report["errors"]["http_status"] == {}, report
    assert 2.0 <= report["elapsed_s"] < 2.0 + 5.0, report
    latency = report["latency_ms"]
    assert 0 < latency["p50"] <= latency["p90"] <= latency["p99"] <= latency["max"], report
    assert report["cpu"]["per_request_us"] > 0, report
    expected_connections = requests if "new-connection" in mode else 3
    assert report["connections"]["established"] == expected_connections, report

    # The service logged exactly these requests, all answered 200, kind by kind; the default
    # mix sends eight heartbeats for each card request and each event.
    served = wait_for_access_lines(dcu_service, mark, requests)
    assert len(served) == requests and {status for _, status in served} == {"200"}, report
    by_path = {path: sum(1 for p, _ in served if p == path)
               for path in ("/heartbeat", "/card_auth_req", "/event")}
    kinds = report["by_kind"]
    assert by_path == {"/heartbeat": kinds["heartbeat"], "/card_auth_req": kinds["card"],
                       "/event": kinds["event"]}, report
    # Each of the (at most six) request streams is less than one card and one event away from
    # its share.
    assert sum(kinds.values()) == requests, report
    assert abs(kinds["card"] - requests / 10) < 6, report
    assert abs(kinds["event"] - requests / 10) < 6, report
    new_errors = [line.message for line in log.lines()[mark:] if line.pri == PRI_ERROR]
    assert new_errors == []
    for name in SIMULATED:
        log.wait_for(f"^DCU {name} is UP$", timeout=5)


def test_load_stops_after_the_requested_number_at_the_requested_rate(run, dcu_bin, dcu_service):
    # 40 requests at 40 per second take about one second, well inside the 10 s duration.
    args = [*dcu_service.args("door-1"), "load", "--dcus", "2", "--connections-per-dcu", "2",
            "--threads", "2", "--requests", "40", "--rate", "40", "--mix", "card=1",
            "--duration", "10", "--json", "-"]
    result = dcu(run, dcu_bin, *args)
    assert result.returncode == 0, result.describe()
    report = json.loads(result.stdout)
    assert report["requests"] == 40 and report["ok"] == 40, report
    assert report["by_kind"] == {"heartbeat": 0, "card": 40, "event": 0}, report
    assert 0.8 <= report["elapsed_s"] < 3.0, report


def test_load_reports_errors_by_kind_and_exits_1(run, dcu_bin, dcu_service, tmp_path):
    refused = [*dcu_service.args("unknown-9", "--http2"), "load", "--dcus", "2",
               "--duration", "0.5", "--json", str(tmp_path / "refused.json")]
    result = dcu(run, dcu_bin, *refused)
    assert result.returncode == 1, result.describe()
    report = json.loads((tmp_path / "refused.json").read_text())
    assert report["requests"] > 0 and report["ok"] == 0, report
    assert report["errors"]["http_status"] == {"401": report["requests"]}, report
    assert report["errors"]["total"] == report["requests"], report
    assert "http status 401" in result.stdout  # the table, on standard output this time

    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        hung = ["--server", f"127.0.0.1:{silent.getsockname()[1]}", "--insecure", "--timeout",
                "200", "load", "--dcus", "2", "--duration", "0.5", "--json", "-"]
        result = dcu(run, dcu_bin, *hung)
    assert result.returncode == 1, result.describe()
    report = json.loads(result.stdout)
    errors = report["errors"]
    assert errors["timeout"] == report["requests"] > 0, report
    assert report["first_errors"]["timeout"] == "TLS handshake not complete within 200 ms"


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["bogus"],
        ["card"],
        ["heartbeat", "extra"],
        ["event", "soon", "1", "AB"],
        ["event", "1", "256", "AB"],
        ["get", "heartbeat"],
        ["--timeout", "0", "heartbeat"],
        ["--server", "127.0.0.1:99999", "heartbeat"],
        ["--cert", "c.pem", "heartbeat"],
        ["--source", "here", "heartbeat"],
        ["--frobnicate", "heartbeat"],
        ["heartbeat", "--dcus", "3"],
        ["load", "--duration", "3601"],
        ["load", "--dcus", "0"],
        ["load", "--streams", "2"],
        ["load", "--http2", "--streams", "2", "--new-connection-per-request"],
        ["load", "--mix", "heartbeat=1,door=2"],
        ["load", "--mix", "heartbeat=0"],
        ["load", "--cert-pattern", "dcu.pem", "--key-pattern", "dcu.key"],
    ],
)
def test_usage_errors_exit_2(run, dcu_bin, args):
    result = dcu(run, dcu_bin, *args)
    assert result.returncode == 2, result.describe()
    assert result.stdout == ""
    assert result.stderr.startswith("ostiar-dcu: ") and "--help" in result.stderr, result.describe()
