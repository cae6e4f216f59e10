"""Both hosts of a standby pair write one audit trail on a PostgreSQL server (`[audit] database =
'postgresql://...'`): two services, each in a UTS namespace of its own whose host name names its
chain, against a private server on a Unix socket. Each host's rows are a chain of their own and
verify; a server that refuses the password is reported without it."""

from __future__ import annotations

import signal
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import _workspace
from https_client import Served, wait_serving
from service_runner import Workspace

# The server fixture is the tools suite's, shared rather than copied.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
from postgres_server import PostgresServer, why_not_runnable  # noqa: E402

pytestmark = pytest.mark.skipif(why_not_runnable() is not None,
                                reason=why_not_runnable() or "")

DENIED = b'{"cmd":"denied","timeout":null}'


def as_host(name: str) -> list[str]:
    """A prefix that runs the service with `name` as its host name, the rest of the machine's
    untouched."""
    return ["unshare", "--uts", "/bin/sh", "-c", 'hostname "$0" && exec "$@"', name]


def start_with_trail(ws: Workspace, url: str, host: str) -> Served:
    text = ws.write_config()
    ws.config_path.write_text(text + f"\n[audit]\ndatabase = '{url}'\n")
    service = ws.start(prefix=as_host(host))
    service.wait_ready(ws.binary)
    wait_serving(ws, service)
    return Served(ws, service)


@pytest.fixture(scope="module")
def postgres():
    server = PostgresServer()
    yield server
    server.stop()


def test_both_hosts_write_one_trail_each_its_own_chain(ostiar_bin, pki, status_bin,
                                                       postgres) -> None:
    postgres.sql("CREATE DATABASE pair")
    url = postgres.url("pair")
    cards = {"host-a": ["A0A0A0", "A1A1A1", "A2A2A2"], "host-b": ["B0B0B0", "B1B1B1"]}
    with _workspace(ostiar_bin, pki) as a, _workspace(ostiar_bin, pki) as b:
        pair = {"host-a": start_with_trail(a, url, "host-a"),
                "host-b": start_with_trail(b, url, "host-b")}
        for host, served in pair.items():
            client = served.client("door-1@127.0.0.1")
            for card in cards[host]:
                assert client.get(f"/card_auth_req?card_uid={card}").body == DENIED
        for served in pair.values():
            served.service.send(signal.SIGTERM)
        for served in pair.values():
            assert served.service.wait_exit(timeout=15) == 0, served.service.stderr
        logged = "\n".join(line.message for ws in (a, b) for line in ws.log.lines())

    stored = postgres.sql("SELECT writer, card FROM audit_trail WHERE kind = 'decision' "
                          "ORDER BY writer, seq", "pair")
    decided: dict[str, list[str]] = {}
    for line in stored.splitlines():
        writer, card = line.split("|")
        decided.setdefault(writer, []).append(card)
    assert decided == cards
    assert postgres.password not in logged

    audit_bin = status_bin.parent / "ostiar-audit"
    if not audit_bin.is_file():
        pytest.skip(f"no {audit_bin} beside ostiar-status")
    verified = subprocess.run([audit_bin, "--database", url, "verify"], capture_output=True,
                              text=True, timeout=60, check=False)
    assert verified.returncode == 0, verified.stdout + verified.stderr
    assert "writer host-a:" in verified.stdout and "writer host-b:" in verified.stdout
    assert "intact" in verified.stdout


def test_a_refused_password_is_reported_without_it(ws, postgres) -> None:
    wrong = "wrong-pw-" + "x" * 8
    served = start_with_trail(ws, postgres.url(password=wrong), "host-a")
    line = ws.log.wait_for(r"audit trail: cannot connect to", 10)[0]
    assert "postgresql://ostiar:***@" in line.message
    # The service goes on answering meanwhile.
    assert served.client("door-1@127.0.0.1").get("/card_auth_req?card_uid=A0A0").body == DENIED
    logged = "\n".join(found.message for found in ws.log.lines())
    assert wrong not in logged and wrong not in served.service.stderr
