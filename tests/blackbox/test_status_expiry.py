"""When the certificates and the revocation list run out, in /metrics of the running service:
the server's and the CA's certificate from the files it runs with, the revocation list's next
update once there is one, and each configured DCU's certificate as its last identified request
showed it; a reload brings them up to date, and `ostiar-status --check --expiry` reads them."""

from __future__ import annotations

import datetime
import signal
import subprocess
import time
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization

import status_socket as status
from config_file import Dcu
from https_client import Served, wait_serving
from pki import key_to_pem
from service_runner import Workspace

SERVER = "ostiar_server_certificate_expiry_timestamp_seconds"
CA = "ostiar_ca_certificate_expiry_timestamp_seconds"
CRL = "ostiar_crl_next_update_timestamp_seconds"
DCU = "ostiar_dcu_certificate_expiry_timestamp_seconds"


def epoch(moment: datetime.datetime) -> float:
    """cryptography gives UTC times without a zone."""
    return moment.replace(tzinfo=datetime.timezone.utc).timestamp()


def _start(ws: Workspace, **overrides) -> tuple[Served, Path]:
    path = ws.root / "status.sock"
    ws.write_config(status_socket=str(path), heartbeat_timeout=3600, **overrides)
    service = ws.start_ready()
    wait_serving(ws, service)
    return Served(ws, service), path


def _labels(samples: dict, name: str) -> set[tuple]:
    return {labels for (sample, labels) in samples if sample == name}


def test_metrics_show_the_expiry_of_each_certificate_seen(ws: Workspace) -> None:
    served, path = _start(ws, dcus=[Dcu("door-1"), Dcu("door-2")])
    before = status.metrics(path)
    assert before[(SERVER, ())] == epoch(ws.pki.server.cert.not_valid_after)
    assert before[(CA, ())] == epoch(ws.pki.ca.cert.not_valid_after)
    assert (CRL, ()) not in before, "no revocation list, no next update"
    assert _labels(before, DCU) == set(), "no DCU has identified itself yet"

    assert served.client("door-1@127.0.0.1").get("/heartbeat").status == 200
    # Neither a client that is refused nor one identified but not configured becomes a label.
    assert served.client("intruder@127.0.0.1").get("/heartbeat").status == 401
    assert served.client("door-7@127.0.0.1").get("/heartbeat").status != 200
    samples = status.metrics(path)
    assert _labels(samples, DCU) == {(("id", "door-1"),)}
    assert samples[(DCU, (("id", "door-1"),))] == epoch(
        ws.pki.client("door-1@127.0.0.1").cert.not_valid_after)


def _write_revocation_list(ws: Workspace, next_update: datetime.datetime) -> None:
    ca = ws.pki.ca
    crl = (
        x509.CertificateRevocationListBuilder()
        .issuer_name(ca.cert.subject)
        .last_update(next_update - datetime.timedelta(days=8))
        .next_update(next_update)
        .sign(ca.key, hashes.SHA256())
    )
    (ws.work_dir / "ca" / "crl.pem").write_bytes(crl.public_bytes(serialization.Encoding.PEM))


def test_a_reload_brings_the_server_certificate_and_the_list_up_to_date(ws: Workspace) -> None:
    served, path = _start(ws, reload_on_sighup=True)
    assert (CRL, ()) not in status.metrics(path)

    renewed = ws.pki.ca.issue_server()
    (ws.work_dir / "key.pem").write_bytes(key_to_pem(renewed.key))
    (ws.work_dir / "cert.pem").write_bytes(renewed.cert_pem)
    next_update = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) + \
        datetime.timedelta(days=3)
    _write_revocation_list(ws, next_update)
    mark = served.mark()
    served.service.send(signal.SIGHUP)
    served.wait_since(mark, r"^Configuration reloaded")

    samples = status.metrics(path)
    assert samples[(SERVER, ())] == epoch(renewed.cert.not_valid_after)
    assert samples[(CRL, ())] == next_update.timestamp()


def test_ostiar_status_names_what_expires_within_the_horizon(ws: Workspace,
                                                             status_bin: Path) -> None:
    served, path = _start(ws, dcus=[Dcu("door-1")])
    assert served.client("door-1@127.0.0.1").get("/heartbeat").status == 200
    left = epoch(ws.pki.server.cert.not_valid_after) - time.time()
    days_left = int(left // 86400)

    def check(days: int) -> subprocess.CompletedProcess:
        return subprocess.run([str(status_bin), "--socket", str(path), "--check", "--expiry",
                               str(days)], capture_output=True, text=True, timeout=30)

    beyond = check(days_left - 1)
    assert (beyond.returncode, beyond.stdout.partition(" | ")[0]) == (
        0, f"OK - 1 DCU up; nothing expires within {days_left - 1} d"), beyond
    within = check(days_left + 2)
    assert within.returncode == 1, within
    assert within.stdout.startswith("WARNING - 1 DCU up; "), within
    for what in ("server certificate expires in", "CA certificate expires in",
                 "certificate of door-1 expires in"):
        assert what in within.stdout, within
