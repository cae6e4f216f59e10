"""Files that a site gets wrong end start-up at once with a clear diagnostic (a configuration
nested too deep, an encrypted or mismatched key, a revocation list that is broken or not the CA's);
files that still work but will not for long (an expired server certificate or revocation list)
start the service with a warning line. A revocation list refuses exactly the revoked DCUs."""

from __future__ import annotations

import datetime
import fcntl
import os
import resource
import signal
import ssl
import subprocess
import termios
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization

from https_client import ClientFactory, DcuClient, Identity, wait_serving
from pki import CertificateAuthority, Issued, new_rsa_key
from service_runner import NAMESPACE_RUNNER, SERVICE_TZ, ServiceProcess, Workspace
from syslog_collector import PRI_WARNING

FATAL = 101
NOW = datetime.datetime.now(datetime.timezone.utc)
DAY = datetime.timedelta(days=1)


def _check_binary(ostiar_bin: Path) -> Path | None:
    named = os.environ.get("OSTIAR_CHECK_BIN")
    path = Path(named) if named else ostiar_bin.parent.parent / "tools" / "ostiar-check"
    return path if path.is_file() else None


def _failed_start(ws: Workspace) -> ServiceProcess:
    service = ws.start()
    status = service.wait_exit(timeout=10)
    ws.log.settle()
    assert status == FATAL, f"exit {status}; stderr: {service.stderr!r}"
    assert ws.log.lines() == [], "start-up failures do not reach the system log"
    return service


# --- configuration -------------------------------------------------------------------------------

DEEP_CONFIGS = {
    "dotted key": lambda base: base + "\nx" + ".x" * 40_000 + " = 1\n",
    "table header": lambda base: "[x" + ".x" * 40_000 + "]\n" + base,
    "arrays and inline tables": lambda base: base + "\n[extra]\nx = " + "[{a = " * 200 + "1"
    + "}]" * 200 + "\n",
}


@pytest.mark.parametrize("build", DEEP_CONFIGS.values(), ids=DEEP_CONFIGS.keys())
def test_deeply_nested_config_is_a_config_error(ws: Workspace, ostiar_bin: Path, build) -> None:
    ws.config_path.write_text(build(ws.config_path.read_text()))

    service = _failed_start(ws)
    assert "nested more than 64 levels deep" in service.stderr
    assert "ostiar_conf.toml" in service.stderr

    check = _check_binary(ostiar_bin)
    if check is None:
        return
    result = subprocess.run([str(check), "-C", str(ws.work_dir)], capture_output=True, timeout=60,
                            stdin=subprocess.DEVNULL)
    assert result.returncode > 0, f"ostiar-check exit {result.returncode}: {result.stderr!r}"
    assert b"nested more than 64 levels deep" in result.stdout + result.stderr


# --- the server's key and certificate ------------------------------------------------------------

def _start_on_a_terminal(ws: Workspace) -> tuple[subprocess.Popen, int]:
    """Starts the service as a session leader whose controlling terminal is a fresh pty, the way
    an operator's shell would, with standard input a pipe that stays open. Returns the process and
    the pty's master side (which the caller closes)."""
    master, slave = os.openpty()
    stdin_read, stdin_write = os.pipe()

    def take_terminal() -> None:
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8", "TZ": SERVICE_TZ}
    with open(ws.root / "tty-stderr", "wb") as err:
        proc = subprocess.Popen(
            ["/bin/sh", str(NAMESPACE_RUNNER), "--dev-log", str(ws.log.path), "--cwd",
             str(ws.work_dir), "--", str(ws.binary)],
            stdin=stdin_read, stdout=slave, stderr=err, env=env, preexec_fn=take_terminal,
            pass_fds=(slave,),
        )
    os.close(slave)
    os.close(stdin_read)
    ws.hold(_Fd(stdin_write))
    return proc, master


class _Fd:
    def __init__(self, fd: int) -> None:
        self.fd = fd

    def close(self) -> None:
        os.close(self.fd)


def test_encrypted_key_ends_start_up_without_prompting(ws: Workspace) -> None:
    key = serialization.load_pem_private_key((ws.work_dir / "key.pem").read_bytes(), None)
    (ws.work_dir / "key.pem").write_bytes(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.BestAvailableEncryption(b"a pass phrase")))

    proc, master = _start_on_a_terminal(ws)
    try:
        try:
            status = proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)
            pytest.fail("the service waited for a pass phrase")
    finally:
        os.close(master)
    stderr = (ws.root / "tty-stderr").read_text()
    assert status == FATAL, stderr
    assert "key.pem" in stderr and "encrypted" in stderr


def test_key_of_another_certificate_ends_start_up_naming_both_files(ws: Workspace) -> None:
    (ws.work_dir / "key.pem").write_bytes(ws.pki.ca.issue_client("other@127.0.0.1").key_pem)

    service = _failed_start(ws)
    assert "key.pem" in service.stderr and "cert.pem" in service.stderr
    assert "does not belong" in service.stderr


def _server_cert(ca: CertificateAuthority, not_before: datetime.datetime,
                 not_after: datetime.datetime) -> Issued:
    key = new_rsa_key()
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, "localhost")]))
        .issuer_name(ca.cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .sign(ca.key, hashes.SHA256())
    )
    return Issued(key, cert)


# (not before, not after) -> the warning's text after the file name
def _utc(moment: datetime.datetime) -> str:
    return moment.strftime("%Y-%m-%d %H:%M:%S UTC")


CERT_PERIODS = {
    "expired": (NOW - 10 * DAY, NOW - 2 * DAY, "expired on {after}; renew it"),
    "not yet valid": (NOW + 2 * DAY, NOW + 10 * DAY,
                      "is not valid before {before} (valid until {after}); check the clock"),
}


@pytest.mark.parametrize("period", CERT_PERIODS.values(), ids=CERT_PERIODS.keys())
def test_server_certificate_outside_its_period_starts_with_a_warning(ws: Workspace,
                                                                     period) -> None:
    not_before, not_after, text = period
    issued = _server_cert(ws.pki.ca, not_before, not_after)
    (ws.work_dir / "key.pem").write_bytes(issued.key_pem)
    (ws.work_dir / "cert.pem").write_bytes(issued.cert_pem)

    service = ws.start_ready()
    wait_serving(ws, service)

    expected = "The server certificate ./cert.pem " + text.format(
        before=_utc(not_before), after=_utc(not_after))
    warnings = [line for line in ws.log.lines() if line.pri == PRI_WARNING]
    assert [line.message for line in warnings] == [expected]
    # Said at start, before the listener is announced.
    messages = ws.log.messages()
    assert messages.index(expected) < messages.index(
        next(m for m in messages if m.startswith("Starting ")))
    service.send(signal.SIGTERM)
    assert service.wait_exit(10) == 0


def test_a_sound_start_writes_no_warning(ws: Workspace) -> None:
    service = ws.start_ready()
    wait_serving(ws, service)
    assert [line for line in ws.log.lines() if line.pri == PRI_WARNING] == []
    service.send(signal.SIGTERM)
    assert service.wait_exit(10) == 0


def _chain_with_copies_of_the_ca(ws: Workspace, copies: int) -> None:
    (ws.work_dir / "cert.pem").write_bytes(ws.pki.server.cert_pem + ws.pki.ca.cert_pem * copies)


def test_chain_too_long_for_a_certificate_message_ends_start_up(ws: Workspace,
                                                                ostiar_bin: Path) -> None:
    # Clients built on OpenSSL accept at most 100 KiB: every handshake would fail.
    _chain_with_copies_of_the_ca(ws, 1000)

    service = _failed_start(ws)
    said = ("could not load the certificate chain from ./cert.pem: the chain of 1001 certificates "
            "makes a TLS Certificate message of ")
    assert said in service.stderr and "more than the 102400 that clients accept" in service.stderr

    check = _check_binary(ostiar_bin)
    if check is None:
        return
    result = subprocess.run([str(check), "-C", str(ws.work_dir), "--no-bind"], capture_output=True,
                            text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert result.returncode == 1 and said in result.stdout + result.stderr, result


def test_long_chain_that_fits_is_served(ws: Workspace) -> None:
    _chain_with_copies_of_the_ca(ws, 60)  # some 60 KiB
    _start_serving(ws)
    assert _handshake(ws, ws.pki.dcu("door-1")) == "served"


# --- revocation ----------------------------------------------------------------------------------

def _crl(issuer: CertificateAuthority, revoked: list[x509.Certificate],
         last_update: datetime.datetime = NOW - DAY,
         next_update: datetime.datetime = NOW + 30 * DAY, number: int | None = None) -> bytes:
    builder = (
        x509.CertificateRevocationListBuilder()
        .issuer_name(issuer.cert.subject)
        .last_update(last_update)
        .next_update(next_update)
    )
    if number is not None:
        builder = builder.add_extension(x509.CRLNumber(number), critical=False)
    for cert in revoked:
        builder = builder.add_revoked_certificate(
            x509.RevokedCertificateBuilder()
            .serial_number(cert.serial_number)
            .revocation_date(NOW - DAY)
            .build()
        )
    return builder.sign(issuer.key, hashes.SHA256()).public_bytes(serialization.Encoding.PEM)


def _handshake(ws: Workspace, dcu: Issued | Identity) -> str:
    """"served" when a request on a new connection is answered, else the client's TLS error."""
    clients = ClientFactory(ws.root / "clients", ws.port, ws.work_dir / "ca" / "ca.crt")
    identity = dcu if isinstance(dcu, Identity) else clients.identity(dcu)
    client = DcuClient(ws.port, ws.work_dir / "ca" / "ca.crt", identity)
    try:
        response = client.get("/")
    except (ssl.SSLError, ConnectionError) as error:
        return str(error)
    assert (response.status, response.body) == (200, b"Hi DCU")
    return "served"


def _start_serving(ws: Workspace) -> ServiceProcess:
    service = ws.start_ready()
    wait_serving(ws, service)
    return service


def test_revoked_dcu_is_refused_and_the_others_served(ws: Workspace) -> None:
    revoked, kept = ws.pki.dcu("door-1"), ws.pki.dcu("door-2")
    (ws.work_dir / "ca" / "crl.pem").write_bytes(_crl(ws.pki.ca, [revoked.cert]))

    _start_serving(ws)

    assert "revoked" in _handshake(ws, revoked)
    assert _handshake(ws, kept) == "served"
    assert [line for line in ws.log.lines() if line.pri == PRI_WARNING] == []


def test_the_newest_of_several_lists_applies(ws: Workspace) -> None:
    # As for any CA, a newer list replaces an older one: it names every revocation still in force.
    lifted, revoked = ws.pki.dcu("door-1"), ws.pki.dcu("door-2")
    (ws.work_dir / "ca" / "crl.pem").write_bytes(
        _crl(ws.pki.ca, [lifted.cert], last_update=NOW - 2 * DAY)
        + _crl(ws.pki.ca, [revoked.cert], last_update=NOW - DAY))
    _start_serving(ws)
    assert "revoked" in _handshake(ws, revoked)
    assert _handshake(ws, lifted) == "served"


# An older list still within its validity beside a newer one that has expired and revokes door-1:
# OpenSSL on its own prefers the list valid in time, which would let door-1 in.
NEWER_EXPIRED = {
    # (older, newer): last update, next update, CRL number
    "by last update": ((NOW - 10 * DAY, NOW + 30 * DAY, None), (NOW - 5 * DAY, NOW - DAY, None)),
    # The CRL number decides even against the last updates.
    "by CRL number": ((NOW - 2 * DAY, NOW + 30 * DAY, 6), (NOW - 5 * DAY, NOW - DAY, 7)),
}


@pytest.mark.parametrize("newer_first", [False, True], ids=["older first", "newer first"])
@pytest.mark.parametrize("lists", NEWER_EXPIRED.values(), ids=NEWER_EXPIRED.keys())
def test_the_newest_list_applies_even_when_expired(ws: Workspace, lists, newer_first: bool) -> None:
    (old_last, old_next, old_number), (new_last, new_next, new_number) = lists
    revoked, kept = ws.pki.dcu("door-1"), ws.pki.dcu("door-2")
    older = _crl(ws.pki.ca, [], old_last, old_next, old_number)
    newer = _crl(ws.pki.ca, [revoked.cert], new_last, new_next, new_number)
    (ws.work_dir / "ca" / "crl.pem").write_bytes(newer + older if newer_first else older + newer)

    _start_serving(ws)

    assert "revoked" in _handshake(ws, revoked)
    assert _handshake(ws, kept) == "served"
    # Only the list that applies is spoken of.
    warnings = [line.message for line in ws.log.lines() if line.pri == PRI_WARNING]
    assert warnings == [f"The revocation list ./ca/crl.pem expired on {_utc(new_next)}; its "
                        "revocations still apply, renew it"]


STALE_LISTS = {
    "expired": (NOW - 40 * DAY, NOW - 2 * DAY, "expired on {next}; its revocations still apply"),
    "not yet valid": (NOW + 2 * DAY, NOW + 30 * DAY, "is not valid before {last}"),
}


@pytest.mark.parametrize("period", STALE_LISTS.values(), ids=STALE_LISTS.keys())
def test_stale_revocation_list_warns_and_still_refuses_only_the_revoked(ws: Workspace,
                                                                        period) -> None:
    last_update, next_update, message = period
    revoked, kept = ws.pki.dcu("door-1"), ws.pki.dcu("door-2")
    (ws.work_dir / "ca" / "crl.pem").write_bytes(
        _crl(ws.pki.ca, [revoked.cert], last_update, next_update))

    _start_serving(ws)

    expected = "The revocation list ./ca/crl.pem " + message.format(
        next=_utc(next_update), last=_utc(last_update))
    warnings = [line.message for line in ws.log.lines() if line.pri == PRI_WARNING]
    assert len(warnings) == 1 and warnings[0].startswith(expected), warnings
    assert _handshake(ws, kept) == "served"
    assert "revoked" in _handshake(ws, revoked)


def _garbage(ws: Workspace) -> bytes:
    return b"-----BEGIN X509 CRL-----\nbm90IGEgQ1JM\n-----END X509 CRL-----\n"


def _delta_only(ws: Workspace) -> bytes:
    # Revokes door-1 in a delta list, which OpenSSL does not use: the file would revoke nothing.
    return (
        x509.CertificateRevocationListBuilder()
        .issuer_name(ws.pki.ca.cert.subject)
        .last_update(NOW - DAY)
        .next_update(NOW + DAY)
        .add_extension(x509.CRLNumber(2), critical=False)
        .add_extension(x509.DeltaCRLIndicator(1), critical=True)
        .add_revoked_certificate(x509.RevokedCertificateBuilder()
                                 .serial_number(ws.pki.dcu("door-1").cert.serial_number)
                                 .revocation_date(NOW - DAY).build())
        .sign(ws.pki.ca.key, hashes.SHA256())
        .public_bytes(serialization.Encoding.PEM)
    )


BAD_LISTS = {
    "garbage": (_garbage, "holds no revocation list that can be read"),
    "no list at all": (lambda ws: b"nothing here\n", "holds no revocation list that can be read"),
    "a certificate instead": (lambda ws: ws.pki.ca.cert_pem,
                              "holds no revocation list that can be read"),
    "signed by another CA": (lambda ws: _crl(ws.pki.other_ca, []), "is not signed by the CA"),
    "second list of another CA": (
        lambda ws: _crl(ws.pki.ca, []) + _crl(ws.pki.other_ca, []), "is not signed by the CA"),
    "only a delta list": (_delta_only, "holds only delta revocation lists"),
}


@pytest.mark.parametrize("case", BAD_LISTS.values(), ids=BAD_LISTS.keys())
def test_bad_revocation_list_ends_start_up(ws: Workspace, case) -> None:
    content, said = case
    (ws.work_dir / "ca" / "crl.pem").write_bytes(content(ws))

    service = _failed_start(ws)
    assert "ca/crl.pem" in service.stderr and said in service.stderr, service.stderr


def test_revocation_list_of_the_admin_tool_is_honoured(ws: Workspace, tmp_path: Path) -> None:
    tool = Path(__file__).resolve().parents[2] / "tools" / "pki" / "ostiar-pki"
    site = tmp_path / "site"
    for args in (["init", site], ["server", site, "--ip", "127.0.0.1"],
                 ["dcu", site, "door-1", "127.0.0.1"], ["dcu", site, "door-2", "127.0.0.1"],
                 ["revoke", site, "door-1@127.0.0.1"]):
        result = subprocess.run([str(tool), *map(str, args)], capture_output=True, text=True,
                                timeout=120, stdin=subprocess.DEVNULL)
        assert result.returncode == 0, f"ostiar-pki {args[0]}: {result.stderr}"
    for name in ("ca/ca.crt", "ca/crl.pem", "key.pem", "cert.pem"):
        (ws.work_dir / name).write_bytes((site / name).read_bytes())

    _start_serving(ws)

    def identity(dcu: str) -> Identity:
        return Identity(site / "dcu" / dcu / "cert.pem", site / "dcu" / dcu / "key.pem")

    assert "revoked" in _handshake(ws, identity("door-1@127.0.0.1"))
    assert _handshake(ws, identity("door-2@127.0.0.1")) == "served"


# --- the files themselves ------------------------------------------------------------------------

# Each file read at start, with the exit status of a start that cannot read it.
START_UP_FILES = {"ostiar_conf.toml": FATAL, "ca/ca.crt": 1, "ca/crl.pem": FATAL,
                  "key.pem": FATAL, "cert.pem": FATAL}
LIMIT = 64 * 1024 * 1024


def _fifo(path: Path) -> None:
    os.mkfifo(path)  # nobody ever writes: a blocking open or read would wait for good


def _link_to_dev_zero(path: Path) -> None:
    path.symlink_to("/dev/zero")  # endless: read to the end, it would fill the memory


def _larger_than_the_limit(path: Path) -> None:
    with open(path, "wb") as sparse:
        sparse.truncate(LIMIT + 1)


NOT_FILES = {
    "FIFO": (_fifo, "it is a FIFO, not a regular file"),
    "link to /dev/zero": (_link_to_dev_zero, "it is a character device, not a regular file"),
    "over 64 MiB": (_larger_than_the_limit, "it is larger than 64 MiB, the most read at start"),
}


@pytest.mark.parametrize("name", START_UP_FILES, ids=START_UP_FILES)
@pytest.mark.parametrize("kind", NOT_FILES.values(), ids=NOT_FILES.keys())
def test_start_up_file_that_cannot_be_read_whole_is_refused_by_name(ws: Workspace, ostiar_bin: Path,
                                                                    name: str, kind) -> None:
    make, reason = kind
    path = ws.work_dir / name
    path.unlink(missing_ok=True)
    make(path)

    service = ws.start()
    try:
        status = service.wait_exit(timeout=10)
    finally:
        service.kill()
    assert status == START_UP_FILES[name], service.stderr
    assert f"{name}: {reason}" in service.stderr, service.stderr

    check = _check_binary(ostiar_bin)
    if check is None:
        return
    result = subprocess.run([str(check), "-C", str(ws.work_dir), "--no-bind"], capture_output=True,
                            text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert result.returncode == 1, f"ostiar-check exit {result.returncode}: {result.stderr!r}"
    assert f"{name}: {reason}" in result.stdout + result.stderr, result.stdout + result.stderr


# --- whatever else fails during start-up ---------------------------------------------------------

def test_start_up_short_of_descriptors_exits_with_a_diagnostic_not_an_abort(ws: Workspace) -> None:
    # With a handful of descriptors, start-up fails at whichever step first needs one more (the
    # configuration, a CA file, an event loop's own descriptors): each must end in a diagnostic
    # and an exit status of start-up, never in std::terminate.
    outcomes = {}
    for limit in range(12, 19):
        proc = subprocess.Popen(
            ["/bin/sh", str(NAMESPACE_RUNNER), "--dev-log", str(ws.log.path), "--cwd",
             str(ws.work_dir), "--", str(ws.binary)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            env={"PATH": "/usr/bin:/bin", "TZ": SERVICE_TZ},
            preexec_fn=lambda n=limit: resource.setrlimit(resource.RLIMIT_NOFILE, (n, n)),
        )
        try:
            _, stderr = proc.communicate(timeout=3)
            outcomes[limit] = (proc.returncode, stderr.decode(errors="replace"))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            outcomes[limit] = ("running", "")
    failed = {limit: o for limit, o in outcomes.items() if o[0] != "running"}
    assert failed, f"no start-up failed: {outcomes}"
    for status, stderr in failed.values():
        assert status in (1, FATAL) and stderr.strip(), outcomes
