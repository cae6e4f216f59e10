"""ostiar-pki, the installation's certificate tool: what it writes is checked with
python3-cryptography and `openssl verify`, what it refuses leaves the directory as it was, and
one run of the real service accepts the certificates it made."""

from __future__ import annotations

import datetime
import os
import pty
import re
import select
import shutil
import stat
import sys
import tempfile
import time
import tomllib
from pathlib import Path
from typing import Callable

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

# The service runner and HTTPS client of the black-box tests, reused as they are.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "blackbox"))
from https_client import DcuClient, Identity  # noqa: E402
from service_runner import Workspace  # noqa: E402

RSA_2048 = ("rsa", 2048)
P_256 = ("ec", "secp256r1")

Pki = Callable[..., object]


@pytest.fixture(scope="session")
def tool(env_tool) -> Path:
    return env_tool("OSTIAR_PKI")


@pytest.fixture(scope="session")
def pki(tool: Path, run) -> Pki:
    """pki(*args, expect=0, **run_options): runs ostiar-pki and checks its exit status."""

    def call(*args, expect: int = 0, **options):
        result = run([tool, *args], **options)
        assert result.returncode == expect, result.describe()
        return result

    return call


@pytest.fixture(scope="module")
def shared_ca(pki: Pki, tmp_path_factory) -> Path:
    """A directory with an RSA CA made once, to copy from (key generation is the slow part)."""
    directory = tmp_path_factory.mktemp("shared-ca")
    pki("init", directory)
    return directory


@pytest.fixture
def installation(shared_ca: Path, workdir: Path) -> Path:
    """The test's own directory holding a copy of the shared CA."""
    shutil.copytree(shared_ca / "ca", workdir / "ca")
    return workdir


def load_cert(path: Path) -> x509.Certificate:
    return x509.load_pem_x509_certificate(path.read_bytes())


def load_key(path: Path):
    return serialization.load_pem_private_key(path.read_bytes(), password=None)


def key_kind(public_key) -> tuple:
    if isinstance(public_key, rsa.RSAPublicKey):
        return ("rsa", public_key.key_size)
    if isinstance(public_key, ec.EllipticCurvePublicKey):
        return ("ec", public_key.curve.name)
    return ("other", type(public_key).__name__)


def public_der(key_or_cert) -> bytes:
    public_key = key_or_cert.public_key()
    return public_key.public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
    )


def validity_days(cert: x509.Certificate) -> float:
    return (cert.not_valid_after - cert.not_valid_before) / datetime.timedelta(days=1)


def mode(path: Path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


def common_names(cert: x509.Certificate) -> list[str]:
    return [a.value for a in cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)]


def ext(cert: x509.Certificate, kind):
    return cert.extensions.get_extension_for_class(kind)


def openssl_verify(run, ca_dir: Path, cert: Path, purpose: str) -> None:
    result = run(
        ["openssl", "verify", "-x509_strict", "-purpose", purpose, "-CAfile", ca_dir / "ca.crt",
         cert]
    )
    assert result.returncode == 0 and result.stdout.strip().endswith(": OK"), result.describe()


def verify_signature(cert: x509.Certificate, issuer: x509.Certificate) -> None:
    """Raises InvalidSignature unless issuer's key signed cert."""
    public_key = issuer.public_key()
    if isinstance(public_key, rsa.RSAPublicKey):
        public_key.verify(
            cert.signature, cert.tbs_certificate_bytes, padding.PKCS1v15(),
            cert.signature_hash_algorithm,
        )
    else:
        public_key.verify(
            cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(cert.signature_hash_algorithm)
        )


def check_issued_by(cert: x509.Certificate, ca: x509.Certificate) -> None:
    assert cert.issuer == ca.subject
    verify_signature(cert, ca)
    authority = ext(cert, x509.AuthorityKeyIdentifier).value
    assert authority.key_identifier == ext(ca, x509.SubjectKeyIdentifier).value.digest


def snapshot(directory: Path) -> dict[str, bytes]:
    """Every file below directory with its content; directories as None."""
    return {
        str(p.relative_to(directory)): (p.read_bytes() if p.is_file() else None)
        for p in sorted(directory.rglob("*"))
    }


# --- init ----------------------------------------------------------------------------------------


ODD_CA_NAME = "Site / A+B=C \\ $HOME"


@pytest.mark.parametrize(
    "options, kind, days, name",
    [
        ([], RSA_2048, 3650, "ostiar CA"),
        (["--ecdsa", "--days", "30", "--cn", ODD_CA_NAME], P_256, 30, ODD_CA_NAME),
    ],
    ids=["defaults", "ecdsa-days-cn"],
)
def test_init_makes_a_self_signed_root(pki, run, workdir, options, kind, days, name):
    directory = workdir / "new" / "site"  # missing parents are made
    result = pki("init", directory, *options)

    ca_dir = directory / "ca"
    cert = load_cert(ca_dir / "ca.crt")
    key = load_key(ca_dir / "ca.key")
    assert common_names(cert) == [name]
    assert cert.issuer == cert.subject
    verify_signature(cert, cert)
    assert public_der(key) == public_der(cert)
    assert key_kind(cert.public_key()) == kind

    constraints = ext(cert, x509.BasicConstraints)
    assert constraints.critical and constraints.value.ca
    usage = ext(cert, x509.KeyUsage)
    assert usage.critical
    assert usage.value.key_cert_sign and usage.value.crl_sign
    assert not usage.value.digital_signature and not usage.value.key_encipherment
    assert validity_days(cert) == days
    # The service takes only the first certificate of ca.crt: there must be just the one.
    assert (ca_dir / "ca.crt").read_text().count("BEGIN CERTIFICATE") == 1

    assert mode(ca_dir / "ca.key") == 0o600
    assert mode(ca_dir / "ca.crt") == 0o644
    # The CA and the empty index that 'openssl ca' keeps, and no scratch left.
    assert sorted(p.name for p in ca_dir.iterdir()) == [
        "ca.crt", "ca.key", "certs", "crlnumber", "index.txt", "index.txt.attr"
    ]
    assert (ca_dir / "index.txt").read_text() == ""
    assert str(ca_dir / "ca.key") in result.stdout and str(ca_dir / "ca.crt") in result.stdout
    openssl_verify(run, ca_dir, ca_dir / "ca.crt", "any")


# --- server --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "options, kind, days, ips, names, key_encipherment",
    [
        (
            ["--ip", "127.0.0.1", "--ip", "192.0.2.10", "--dns", "ostiar.example.org"],
            RSA_2048, 825, ["127.0.0.1", "192.0.2.10"], ["ostiar.example.org"], True,
        ),
        # An EC key cannot encipher, so the certificate must not claim it can.
        (
            ["--ecdsa", "--days=90", "--dns", "door.example.org", "--dns", "*.example.org"],
            P_256, 90, [], ["door.example.org", "*.example.org"], False,
        ),
    ],
    ids=["rsa-ips-and-name", "ecdsa-names-only"],
)
def test_server_certificate(
    pki, run, installation, options, kind, days, ips, names, key_encipherment
):
    result = pki("server", installation, *options)

    cert = load_cert(installation / "cert.pem")
    key = load_key(installation / "key.pem")
    ca = load_cert(installation / "ca" / "ca.crt")
    assert public_der(key) == public_der(cert)
    assert key_kind(cert.public_key()) == kind
    check_issued_by(cert, ca)

    san = ext(cert, x509.SubjectAlternativeName).value
    assert [str(a) for a in san.get_values_for_type(x509.IPAddress)] == ips
    assert san.get_values_for_type(x509.DNSName) == names
    assert ext(cert, x509.ExtendedKeyUsage).value == x509.ExtendedKeyUsage(
        [ExtendedKeyUsageOID.SERVER_AUTH]
    )
    assert not ext(cert, x509.BasicConstraints).value.ca
    usage = ext(cert, x509.KeyUsage).value
    assert usage.digital_signature and usage.key_encipherment == key_encipherment
    assert not usage.key_cert_sign
    assert validity_days(cert) == days
    # cert.pem is the whole chain the service sends: the server certificate alone.
    assert (installation / "cert.pem").read_text().count("BEGIN CERTIFICATE") == 1
    assert mode(installation / "key.pem") == 0o600
    assert not list(installation.glob(".ostiar-pki*"))
    assert str(installation / "key.pem") in result.stdout
    openssl_verify(run, installation / "ca", installation / "cert.pem", "sslserver")


# --- dcu -----------------------------------------------------------------------------------------

ODD_ID = "lobby $HOME `id`; 'x' \"y\" \\ + = * é"


@pytest.mark.parametrize(
    "args, dcu_id, ip, kind, days, password",
    [
        (["door-1", "127.0.0.1"], "door-1", "127.0.0.1", RSA_2048, 825, b""),
        (["--ecdsa", "--days", "30", ODD_ID, "10.0.0.5"], ODD_ID, "10.0.0.5", P_256, 30, b""),
        (
            [" Tür 3 ", "192.168.1.254", "--p12-password", "s3cret pass"],
            " Tür 3 ", "192.168.1.254", RSA_2048, 825, b"s3cret pass",
        ),
        (["--p12-legacy", "--", "-dash", "0.0.0.0"], "-dash", "0.0.0.0", RSA_2048, 825, b""),
        # The longest common name allowed counts characters, not bytes.
        (["é" * 54, "127.0.0.1"], "é" * 54, "127.0.0.1", RSA_2048, 825, b""),
    ],
    ids=[
        "plain", "ecdsa-shell-metacharacters", "spaces-utf8-password", "legacy-p12-dash-id",
        "longest-id",
    ],
)
def test_dcu_certificate(pki, run, installation, args, dcu_id, ip, kind, days, password):
    result = pki("dcu", installation, *args)

    out = installation / "dcu" / f"{dcu_id}@{ip}"
    cert = load_cert(out / "cert.pem")
    key = load_key(out / "key.pem")
    ca = load_cert(installation / "ca" / "ca.crt")
    # The service splits the first common name at '@' and compares the rest with the peer.
    assert len(cert.subject) == 1
    assert common_names(cert) == [f"{dcu_id}@{ip}"]
    assert public_der(key) == public_der(cert)
    assert key_kind(cert.public_key()) == kind
    check_issued_by(cert, ca)
    assert ext(cert, x509.ExtendedKeyUsage).value == x509.ExtendedKeyUsage(
        [ExtendedKeyUsageOID.CLIENT_AUTH]
    )
    usage = ext(cert, x509.KeyUsage)
    assert usage.critical and usage.value.digital_signature
    assert not usage.value.key_cert_sign
    assert not ext(cert, x509.BasicConstraints).value.ca
    assert validity_days(cert) == days
    openssl_verify(run, installation / "ca", out / "cert.pem", "sslclient")

    # The PEM bundle: key, then certificate, then CA, each exactly as in its own file.
    pem_block = rb"-----BEGIN ([A-Z ]+)-----\n.*?-----END \1-----\n"
    blocks = re.findall(pem_block, (out / "bundle.pem").read_bytes(), re.S)
    assert blocks == [b"PRIVATE KEY", b"CERTIFICATE", b"CERTIFICATE"]
    assert (out / "bundle.pem").read_bytes() == (
        (out / "key.pem").read_bytes()
        + (out / "cert.pem").read_bytes()
        + (installation / "ca" / "ca.crt").read_bytes()
    )
    assert (out / "ca.crt").read_bytes() == (installation / "ca" / "ca.crt").read_bytes()

    p12_key, p12_cert, p12_extra = pkcs12.load_key_and_certificates(
        (out / "bundle.p12").read_bytes(), password
    )
    assert p12_cert == cert and p12_extra == [ca]
    assert public_der(p12_key) == public_der(cert)
    if "--p12-legacy" in args:
        info = run(["openssl", "pkcs12", "-info", "-noout", "-in", out / "bundle.p12",
                    "-passin", "pass:" + password.decode()])
        assert info.returncode == 0, info.describe()
        assert "MAC: sha1" in info.stderr and "3-KeyTripleDES" in info.stderr, info.stderr
        assert "AES" not in info.stderr
    if password:
        with pytest.raises(ValueError):
            pkcs12.load_key_and_certificates((out / "bundle.p12").read_bytes(), b"wrong")
    else:
        assert "empty password" in result.stdout

    for private in ("key.pem", "bundle.pem", "bundle.p12"):
        assert mode(out / private) == 0o600, private
    assert mode(out) == 0o700
    assert sorted(p.name for p in out.iterdir()) == [
        "bundle.p12", "bundle.pem", "ca.crt", "cert.pem", "key.pem"
    ]

    # The configuration hint must be valid TOML that names exactly this id.
    hint = result.stdout[result.stdout.index("[[dcu_list]]") :]
    assert tomllib.loads(hint) == {"dcu_list": [{"id_string": dcu_id}]}


def write_batch(directory: Path, text: str) -> Path:
    path = directory / "doors.csv"
    path.write_bytes(text.encode())
    return path


def test_dcu_batch_makes_each_dcu_of_the_file(pki, run, installation, tmp_path):
    # A header, a comment, a blank line and a line ending in CRLF, as a spreadsheet writes it.
    batch = write_batch(tmp_path, "id,address\n# the east wing\ndoor-1,127.0.0.1\n\n"
                                  "Tür 2,10.0.0.2\r\ndoor-3,10.0.0.3")
    result = pki("dcu", installation, "--batch", batch, "--ecdsa", "--days", "30")

    ca = load_cert(installation / "ca" / "ca.crt")
    serials = set()
    for dcu_id, ip in [("door-1", "127.0.0.1"), ("Tür 2", "10.0.0.2"), ("door-3", "10.0.0.3")]:
        out = installation / "dcu" / f"{dcu_id}@{ip}"
        cert = load_cert(out / "cert.pem")
        assert common_names(cert) == [f"{dcu_id}@{ip}"]
        assert public_der(load_key(out / "key.pem")) == public_der(cert)
        assert key_kind(cert.public_key()) == P_256
        assert validity_days(cert) == 30
        check_issued_by(cert, ca)
        openssl_verify(run, installation / "ca", out / "cert.pem", "sslclient")
        assert (out / "bundle.pem").read_bytes() == (
            (out / "key.pem").read_bytes() + (out / "cert.pem").read_bytes()
            + (installation / "ca" / "ca.crt").read_bytes())
        p12_key, p12_cert, _ = pkcs12.load_key_and_certificates(
            (out / "bundle.p12").read_bytes(), b"")
        assert p12_cert == cert and public_der(p12_key) == public_der(cert)
        assert mode(out) == 0o700 and mode(out / "key.pem") == 0o600
        serials.add(cert.serial_number)
        # One line per DCU, in the file's order.
        assert f"wrote {out}/ (key.pem, cert.pem, ca.crt, bundle.pem, bundle.p12), serial " \
            f"{hex_serial(cert)}" in result.stdout.splitlines()
    assert len(serials) == 3
    assert "made 3 DCU certificates" in result.stdout
    # No scratch directory left behind.
    assert sorted(p.name for p in (installation / "dcu").iterdir()) == [
        "Tür 2@10.0.0.2", "door-1@127.0.0.1", "door-3@10.0.0.3"]
    hint = result.stdout[result.stdout.index("[[dcu_list]]"):]
    assert tomllib.loads(hint) == {"dcu_list": [{"id_string": "door-1"}, {"id_string": "Tür 2"},
                                                {"id_string": "door-3"}]}
    # Each is in the CA's index, as one made alone is.
    assert {row[2] for row in listed(pki, installation).values()} == {
        "door-1@127.0.0.1", "Tür 2@10.0.0.2", "door-3@10.0.0.3"}


@pytest.mark.parametrize(
    "text, message",
    [
        ("door-1,127.0.0.1\ndoor@2,10.0.0.2\n",
         "doors.csv line 2: the DCU id 'door@2' contains '@'"),
        ("door-1,127.0.0.1\ndoor-2,10.0.0.02\n", "doors.csv line 2: '10.0.0.02' is not an IPv4"),
        ("door-1,127.0.0.1\n,10.0.0.2\n", "doors.csv line 2: the DCU id must not be empty"),
        ("door-1 127.0.0.1\n", "doors.csv line 1: expected ID,IPV4"),
        ("door-1,127.0.0.1,x\n", "doors.csv line 1: expected ID,IPV4"),
        # Nothing is trimmed: the service compares the address as written.
        ("door-1, 127.0.0.1\n", "doors.csv line 1: ' 127.0.0.1' is not an IPv4"),
        ("door-1,127.0.0.1\ndoor-1,10.0.0.1\n", "doors.csv line 2: the DCU id 'door-1' is on "
                                                "line 1 already"),
        ("id,address\n# none yet\n\n", "lists no DCU"),
    ],
)
def test_dcu_batch_refuses_a_bad_file_and_writes_nothing(pki, installation, tmp_path, text,
                                                         message):
    batch = write_batch(tmp_path, text)
    before = snapshot(installation)
    result = pki("dcu", installation, "--batch", batch, expect=2)
    assert message in result.stderr, result.stderr
    assert result.stdout == ""
    assert snapshot(installation) == before


@pytest.mark.parametrize(
    "args, message",
    [
        (["--batch", "{missing}"], "cannot read the batch file"),
        (["door-1", "127.0.0.1", "--batch", "{file}"], "with --batch, expected DIR alone"),
        (["--batch"], "needs a value"),
    ],
)
def test_dcu_batch_usage_errors(pki, installation, tmp_path, args, message):
    batch = write_batch(tmp_path, "door-1,127.0.0.1\n")
    argv = [str(tmp_path / "missing.csv") if a == "{missing}" else str(batch) if a == "{file}"
            else a for a in args]
    before = snapshot(installation)
    result = pki("dcu", installation, *argv, expect=2)
    assert message in result.stderr
    assert snapshot(installation) == before


def test_dcu_batch_replaces_no_key_unasked_and_makes_none_then(pki, installation, tmp_path):
    pki("dcu", installation, "door-2", "10.0.0.2")
    kept = (installation / "dcu" / "door-2@10.0.0.2" / "key.pem").read_bytes()
    batch = write_batch(tmp_path, "door-1,127.0.0.1\ndoor-2,10.0.0.2\n")
    before = snapshot(installation)
    result = pki("dcu", installation, "--batch", batch, expect=1)
    assert "door-2@10.0.0.2/key.pem already exists" in result.stderr
    assert snapshot(installation) == before
    pki("dcu", installation, "--batch", batch, "--force")
    assert (installation / "dcu" / "door-2@10.0.0.2" / "key.pem").read_bytes() != kept
    assert (installation / "dcu" / "door-1@127.0.0.1" / "cert.pem").exists()


def test_p12_password_from_a_file(pki, installation):
    secret = installation / "p12-password"
    secret.write_text("from a file\n")
    pki("dcu", installation, "door-9", "127.0.0.1", "--p12-password-file", secret)
    data = (installation / "dcu" / "door-9@127.0.0.1" / "bundle.p12").read_bytes()
    assert pkcs12.load_key_and_certificates(data, b"from a file")[1] is not None


def test_serial_numbers_are_random_and_distinct(pki, installation):
    pki("server", installation, "--ip", "127.0.0.1")
    for n in range(3):
        pki("dcu", installation, f"door-{n}", "127.0.0.1")
    paths = [installation / "ca" / "ca.crt", installation / "cert.pem"]
    paths += [installation / "dcu" / f"door-{n}@127.0.0.1" / "cert.pem" for n in range(3)]
    serials = [load_cert(p).serial_number for p in paths]
    assert len(set(serials)) == len(serials)
    # Drawn from 128 random bits: a counter or a timestamp would be far smaller.
    assert all(s > 2**64 for s in serials), serials


# --- refusals ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, message",
    [
        # DCU ids the service could not split back out of the common name, or unsafe as a path.
        (["dcu", "{dir}", "door@1", "127.0.0.1"], "'@'"),
        (["dcu", "{dir}", "", "127.0.0.1"], "must not be empty"),
        (["dcu", "{dir}", "a/b", "127.0.0.1"], "'/'"),
        (["dcu", "{dir}", "door\t1", "127.0.0.1"], "control characters"),
        (["dcu", "{dir}", "door\x7f", "127.0.0.1"], "control characters"),
        (["dcu", "{dir}", "door\u0085", "127.0.0.1"], "control characters"),
        (["dcu", "{dir}", "é" * 55, "127.0.0.1"], "longer than 64"),
        # Addresses the service would never see written that way.
        (["dcu", "{dir}", "door-1", "10.0.0"], "not an IPv4 address"),
        (["dcu", "{dir}", "door-1", "256.1.1.1"], "not an IPv4 address"),
        (["dcu", "{dir}", "door-1", "010.0.0.1"], "not an IPv4 address"),
        (["dcu", "{dir}", "door-1", "10.0.0.01"], "not an IPv4 address"),
        (["dcu", "{dir}", "door-1", "::1"], "not an IPv4 address"),
        (["dcu", "{dir}", "door-1", "host"], "not an IPv4 address"),
        (["dcu", "{dir}", "door-1", "1.2.3.4 "], "not an IPv4 address"),
        (["dcu", "{dir}", "door-1", "1.2.3.4.5"], "not an IPv4 address"),
        (["dcu", "{dir}", "door-1", "١.2.3.4"], "not an IPv4 address"),
        (["dcu", "{dir}", "door-1"], "expected DIR ID IPV4"),
        (["dcu", "{dir}", "door-1", "127.0.0.1", "--days", "0"], "--days"),
        (["dcu", "{dir}", "door-1", "127.0.0.1", "--days", "ten"], "--days"),
        (["dcu", "{dir}", "door-1", "127.0.0.1", "--days"], "needs a value"),
        (["dcu", "{dir}", "door-1", "127.0.0.1", "--p12-password", "a",
          "--p12-password-file", "/dev/null"], "not both"),
        (["server", "{dir}"], "at least one --ip or --dns"),
        (["server", "{dir}", "--ip", "::1"], "not an IPv4 address"),
        (["server", "{dir}", "--ip", "127.000.0.1"], "not an IPv4 address"),
        (["server", "{dir}", "--dns", "bad name"], "not a DNS name"),
        (["server", "--ip", "127.0.0.1"], "DIR is required"),
        (["init", "{dir}", "--days", "36501"], "--days"),
        (["init", "{dir}", "--cn", ""], "must not be empty"),
        (["init", "{dir}", "--bogus"], "unknown option '--bogus'"),
        (["init", "{dir}", "extra"], "unexpected argument 'extra'"),
        (["revoke", "{dir}"], "exactly one of ID@IPV4"),
        (["revoke", "{dir}", "door-1@127.0.0.1", "--serial", "AB"], "exactly one of ID@IPV4"),
        (["revoke", "{dir}", "door-1"], "not a DCU's ID@IPV4"),
        (["revoke", "{dir}", "door-1@127.0.0.01"], "not a DCU's ID@IPV4"),
        (["revoke", "{dir}", "@127.0.0.1"], "not a DCU's ID@IPV4"),
        (["revoke", "{dir}", "--serial", "12G4"], "not a hexadecimal number"),
        (["revoke", "{dir}", "door-1@127.0.0.1", "--reason", "certificateHold"], "--reason"),
        (["revoke", "{dir}", "door-1@127.0.0.1", "--crl-days", "0"], "--crl-days"),
        (["revoke"], "DIR is required"),
        (["gen-crl", "{dir}", "--days", "forever"], "--days"),
        (["gen-crl", "{dir}", "extra"], "unexpected argument 'extra'"),
        (["list"], "DIR is required"),
        (["list", "{dir}", "--all"], "unknown option '--all'"),
        (["list", "{dir}", "--expiring"], "needs a value"),
        (["list", "{dir}", "--expiring", "0"], "--expiring must be a whole number of days"),
        (["list", "{dir}", "--expiring", "soon"], "--expiring must be a whole number of days"),
        (["renew", "{dir}", "door-1@127.0.0.1", "--ecdsa"], "--ecdsa needs --new-key"),
        (["renew", "{dir}", "--server", "--p12-legacy"], "for a DCU"),
        (["renew", "{dir}"], "expected DIR and ID@IPV4"),
        (["renew", "{dir}", "door-1"], "not a DCU's ID@IPV4"),
        (["dcu", "{dir}", "door-1", "127.0.0.1", "--passin", "pass:secret"], "in ps"),
        (["server", "{dir}", "--ip", "127.0.0.1", "--passin", "secret"], "neither file:PATH"),
        (["init", "{dir}", "--passin", "file:x"], "--passin is for a key made with --encrypt"),
        (["frobnicate", "{dir}"], "unknown command 'frobnicate'"),
        ([], "a command is required"),
    ],
)
def test_usage_errors_exit_2_and_write_nothing(pki, installation, args, message):
    before = snapshot(installation)
    argv = [str(installation) if a == "{dir}" else a for a in args]
    result = pki(*argv, expect=2)
    assert message in result.stderr
    assert "--help" in result.stderr
    assert result.stdout == ""
    assert snapshot(installation) == before


@pytest.mark.parametrize(
    "args, key, cert",
    [
        (["init", "--ecdsa"], "ca/ca.key", "ca/ca.crt"),
        (["server", "--ip", "127.0.0.1", "--ecdsa"], "key.pem", "cert.pem"),
        (["dcu", "--ecdsa", "door 1", "127.0.0.1"], "dcu/door 1@127.0.0.1/key.pem",
         "dcu/door 1@127.0.0.1/cert.pem"),
    ],
    ids=["init", "server", "dcu"],
)
def test_existing_key_is_kept_unless_forced(pki, installation, args, key, cert):
    command, options = args[0], args[1:]
    if command != "init":
        pki(command, installation, *options)
    before = snapshot(installation)

    refused = pki(command, installation, *options, expect=1)
    assert str(installation / key) in refused.stderr
    assert "--force" in refused.stderr
    assert snapshot(installation) == before

    pki(command, installation, *options, "--force")
    new_key = load_key(installation / key)
    assert (installation / key).read_bytes() != before[key]
    assert public_der(new_key) == public_der(load_cert(installation / cert))
    assert mode(installation / key) == 0o600
    if command != "init":
        check_issued_by(load_cert(installation / cert), load_cert(installation / "ca" / "ca.crt"))


@pytest.mark.parametrize(
    "args",
    [["server", "{dir}", "--ip", "127.0.0.1"], ["dcu", "{dir}", "door-1", "127.0.0.1"]],
    ids=["server", "dcu"],
)
def test_issuing_needs_a_ca(pki, workdir, args):
    argv = [str(workdir) if a == "{dir}" else a for a in args]
    result = pki(*argv, expect=1)
    assert str(workdir / "ca" / "ca.crt") in result.stderr
    assert f"init {workdir}" in result.stderr
    assert list(workdir.iterdir()) == []


@pytest.mark.parametrize(
    "environment",
    [{"PATH": "{empty}"}, {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                           "OSTIAR_PKI_OPENSSL": "/nonexistent/openssl"}],
    ids=["not-on-path", "named-but-missing"],
)
def test_missing_openssl_is_reported(pki, tmp_path, environment):
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    env = {k: (str(empty) if v == "{empty}" else v) for k, v in environment.items()}
    target = tmp_path / "site"
    result = pki("init", target, env=env, expect=1)
    assert "openssl" in result.stderr and "not found" in result.stderr
    assert not target.exists()


@pytest.mark.parametrize(
    "args, shown",
    [
        (["--help"], "ostiar-pki COMMAND"),
        (["-h"], "ostiar-pki COMMAND"),
        (["init", "--help"], "ostiar-pki init DIR"),
        (["server", "/nonexistent", "--help"], "ostiar-pki server DIR"),
        (["dcu", "--help"], "ostiar-pki dcu DIR ID IPV4"),
        (["renew", "--help"], "ostiar-pki renew DIR ID@IPV4"),
        (["revoke", "--help"], "ostiar-pki revoke DIR (ID@IPV4"),
        (["gen-crl", "--help"], "ostiar-pki gen-crl DIR"),
        (["list", "--help"], "ostiar-pki list DIR"),
    ],
)
def test_help(pki, args, shown):
    result = pki(*args)
    assert result.stdout.startswith(f"Usage: {shown}")
    assert result.stderr == ""


# --- index, revocation and renewal ----------------------------------------------------------------

DOOR_1 = "door-1@127.0.0.1"
DOOR_2 = "door-2@127.0.0.2"


@pytest.fixture(scope="module")
def shared_site(pki: Pki, shared_ca: Path, tmp_path_factory) -> Path:
    """The shared CA with a server certificate and two DCUs, made once."""
    directory = tmp_path_factory.mktemp("shared-site")
    shutil.copytree(shared_ca / "ca", directory / "ca")
    pki("server", directory, "--ip", "127.0.0.1", "--dns", "localhost")
    pki("dcu", directory, "door-1", "127.0.0.1")
    pki("dcu", directory, "door-2", "127.0.0.2")
    return directory


@pytest.fixture
def site(shared_site: Path, workdir: Path) -> Path:
    """The test's own copy of the shared site."""
    shutil.copytree(shared_site, workdir, dirs_exist_ok=True)
    return workdir


def dcu_cert(directory: Path, name: str) -> x509.Certificate:
    return load_cert(directory / "dcu" / name / "cert.pem")


def hex_serial(cert: x509.Certificate) -> str:
    """The serial as the index and the list write it: upper-case hex, whole bytes."""
    text = f"{cert.serial_number:X}"
    return text.zfill(len(text) + len(text) % 2)


def listed(pki: Pki, directory: Path, *options: str,
           expect: int = 0) -> dict[str, tuple[str, str, str]]:
    """`list` as {serial: (not after, status, common name)} in the order listed, checking its
    layout."""
    lines = pki("list", directory, *options, expect=expect).stdout.splitlines()
    if not lines:
        return {}
    assert lines[0].split() == ["SERIAL", "NOT", "AFTER", "(UTC)", "STATUS", "COMMON", "NAME"]
    rows = {}
    for line in lines[1:]:
        match = re.fullmatch(
            r"([0-9A-F]+) +(\S+ \S+) +(valid|superseded|expired|revoked) +(.*)", line)
        assert match, line
        rows[match[1]] = (match[2], match[3], match[4])
    return rows


def set_expiry(directory: Path, cert: x509.Certificate, when: datetime.datetime) -> str:
    """Writes a new expiry into the CA's index entry of `cert`, as `list` reads it from there;
    returns it as `list` shows it."""
    index = directory / "ca" / "index.txt"
    lines = index.read_text().splitlines(keepends=True)
    for number, line in enumerate(lines):
        fields = line.split("\t")
        if fields[3] == hex_serial(cert):
            fields[1] = when.strftime("%y%m%d%H%M%SZ")
            lines[number] = "\t".join(fields)
            break
    else:
        raise AssertionError(f"{hex_serial(cert)} is not in the index")
    index.write_text("".join(lines))
    return when.strftime("%Y-%m-%d %H:%M:%S")


def load_crl(directory: Path) -> x509.CertificateRevocationList:
    crl = x509.load_pem_x509_crl((directory / "ca" / "crl.pem").read_bytes())
    ca = load_cert(directory / "ca" / "ca.crt")
    assert crl.issuer == ca.subject
    assert crl.is_signature_valid(ca.public_key())
    return crl


def revoked_serials(crl: x509.CertificateRevocationList) -> set[int]:
    return {entry.serial_number for entry in crl}


def openssl_verify_with_crl(run, directory: Path, cert: Path):
    return run(["openssl", "verify", "-crl_check", "-CAfile", directory / "ca" / "ca.crt",
                "-CRLfile", directory / "ca" / "crl.pem", cert])


@pytest.mark.parametrize(
    "how, reason, crl_days",
    [
        (["door-1@127.0.0.1"], None, 3650),
        (["--cert", "{dir}/dcu/door-1@127.0.0.1/cert.pem", "--reason", "keyCompromise"],
         x509.ReasonFlags.key_compromise, 3650),
        (["--serial", "{serial}", "--crl-days", "30"], None, 30),
    ],
    ids=["by-dcu", "by-file-with-reason", "by-lower-case-serial-crl-days"],
)
def test_revoke_writes_the_crl_beside_ca_crt(pki, run, site, how, reason, crl_days):
    door_1, door_2 = dcu_cert(site, DOOR_1), dcu_cert(site, DOOR_2)
    args = [a.replace("{dir}", str(site)).replace("{serial}", f"{door_1.serial_number:x}")
            for a in how]
    result = pki("revoke", site, *args)

    crl = load_crl(site)
    assert revoked_serials(crl) == {door_1.serial_number}
    entry = crl.get_revoked_certificate_by_serial_number(door_1.serial_number)
    if reason is None:
        # No reason given is "unspecified", which RFC 5280 says to leave out.
        with pytest.raises(x509.ExtensionNotFound):
            entry.extensions.get_extension_for_class(x509.CRLReason)
    else:
        assert entry.extensions.get_extension_for_class(x509.CRLReason).value.reason == reason
    assert (crl.next_update - crl.last_update) / datetime.timedelta(days=1) == crl_days
    assert mode(site / "ca" / "crl.pem") == 0o644
    assert "systemctl reload ostiar" in result.stdout, result.stdout
    assert str(site / "ca" / "crl.pem") in result.stdout

    # OpenSSL's own CRL check, as a TLS server does it, refuses door-1 and still takes door-2.
    refused = openssl_verify_with_crl(run, site, site / "dcu" / DOOR_1 / "cert.pem")
    assert refused.returncode != 0 and "certificate revoked" in refused.stdout + refused.stderr
    assert openssl_verify_with_crl(run, site, site / "dcu" / DOOR_2 / "cert.pem").returncode == 0

    rows = listed(pki, site)
    assert rows[hex_serial(door_1)][1:] == ("revoked", DOOR_1)
    assert rows[hex_serial(door_2)][1:] == ("valid", DOOR_2)
    assert not list((site / "ca").glob(".ostiar-pki*"))


def test_list_shows_every_certificate_soonest_expiry_first(pki, site):
    server = load_cert(site / "cert.pem")
    door_1, door_2 = dcu_cert(site, DOOR_1), dcu_cert(site, DOOR_2)
    rows = listed(pki, site)
    assert rows[hex_serial(server)] == (
        server.not_valid_after.strftime("%Y-%m-%d %H:%M:%S"), "valid", "localhost"
    )
    # Expiries against the order of issue, two of them equal: those keep the order of issue.
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    set_expiry(site, server, now + datetime.timedelta(days=40))
    set_expiry(site, door_1, now + datetime.timedelta(days=40))
    # An entry whose date has passed is expired, whatever 'openssl ca' last wrote into it.
    set_expiry(site, door_2, datetime.datetime(2020, 1, 1))
    rows = listed(pki, site)
    assert list(rows) == [hex_serial(c) for c in (door_2, server, door_1)]
    assert rows[hex_serial(door_2)] == ("2020-01-01 00:00:00", "expired", DOOR_2)
    assert rows[hex_serial(door_1)][1] == "valid"


def test_list_expiring_names_only_current_certificates_that_expire_soon(pki, site):
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    server = load_cert(site / "cert.pem")
    door_1, door_2 = dcu_cert(site, DOOR_1), dcu_cert(site, DOOR_2)
    pki("renew", site, DOOR_2)
    door_2_now = dcu_cert(site, DOOR_2)
    pki("dcu", site, "door-3", "127.0.0.3")
    door_3 = dcu_cert(site, "door-3@127.0.0.3")
    pki("revoke", site, "door-3@127.0.0.3")
    expiries = {
        server: set_expiry(site, server, now + datetime.timedelta(days=60)),
        door_1: set_expiry(site, door_1, now + datetime.timedelta(days=10)),
        door_2: set_expiry(site, door_2, now + datetime.timedelta(days=5)),  # superseded
        door_2_now: set_expiry(site, door_2_now, now + datetime.timedelta(days=20)),
        door_3: set_expiry(site, door_3, now + datetime.timedelta(days=3)),  # revoked
    }
    assert {serial: row[1] for serial, row in listed(pki, site).items()} == {
        hex_serial(server): "valid", hex_serial(door_1): "valid",
        hex_serial(door_2): "superseded", hex_serial(door_2_now): "valid",
        hex_serial(door_3): "revoked"}
    # Exit 1 when one is listed, so that cron mails the list; nothing at all otherwise.
    for days, shown in [("3", []), ("15", [door_1]), ("30", [door_1, door_2_now]),
                        ("90", [door_1, door_2_now, server])]:
        rows = listed(pki, site, "--expiring", days, expect=1 if shown else 0)
        assert rows == {hex_serial(c): (expiries[c], "valid", common_names(c)[0])
                        for c in shown}, days
        assert list(rows) == [hex_serial(c) for c in shown], days
    # One that has expired is past warning about.
    set_expiry(site, door_1, now - datetime.timedelta(days=1))
    assert list(listed(pki, site, "--expiring", "15", expect=0)) == []


@pytest.mark.parametrize("where", ["beside", "option"])
def test_list_marks_dcu_certificates_the_configuration_no_longer_has(pki, site, tmp_path,
                                                                     where):
    pki("dcu", site, "door-3", "127.0.0.3")
    pki("revoke", site, "door-3@127.0.0.3")
    # door-1 stays; door-2 was removed (and door-3 too, but its certificate is revoked already).
    config = (site / "ostiar_conf.toml") if where == "beside" else (tmp_path / "other.toml")
    config.write_text("# id_string = 'door-2' in a comment is not an entry\n"
                      "[[dcu_list]]\nid_string = 'door-1'\n[[dcu_list]]\nid_string = \"door-9\"\n")
    options = [] if where == "beside" else ["--config", str(config)]
    rows = listed(pki, site, *options)
    by_name = {row[2]: row[1] for row in rows.values()}
    assert by_name == {"localhost": "valid", DOOR_1: "valid",
                       f"{DOOR_2}  (not configured)": "valid", "door-3@127.0.0.3": "revoked"}


def test_list_marks_nothing_when_it_cannot_read_every_id(pki, site):
    (site / "ostiar_conf.toml").write_text('[[dcu_list]]\nid_string = "door\\u002d1"\n')
    result = pki("list", site)
    assert "not configured" not in result.stdout
    assert "cannot read the id_string on line 2" in result.stderr


def test_list_of_a_ca_without_certificates(pki, installation):
    assert listed(pki, installation) == {}


@pytest.mark.parametrize(
    "target, options, kind",
    [
        (DOOR_1, [], RSA_2048),
        (DOOR_1, ["--new-key"], RSA_2048),
        (DOOR_1, ["--new-key", "--ecdsa", "--days", "30"], P_256),
        ("--server", [], RSA_2048),
        ("--server", ["--new-key", "--ecdsa"], P_256),
    ],
    ids=["dcu-same-key", "dcu-new-key", "dcu-new-ecdsa-key", "server-same-key",
         "server-new-ecdsa-key"],
)
def test_renew(pki, run, site, target, options, kind):
    out = site if target == "--server" else site / "dcu" / target
    old_cert = load_cert(out / "cert.pem")
    old_key = (out / "key.pem").read_bytes()
    result = pki("renew", site, target, *options)

    cert = load_cert(out / "cert.pem")
    key = load_key(out / "key.pem")
    assert cert.serial_number != old_cert.serial_number
    assert cert.subject == old_cert.subject
    check_issued_by(cert, load_cert(site / "ca" / "ca.crt"))
    assert public_der(key) == public_der(cert)
    assert key_kind(cert.public_key()) == kind
    assert ((out / "key.pem").read_bytes() == old_key) == ("--new-key" not in options)
    assert validity_days(cert) == (30 if "30" in options else 825)
    if target == "--server":
        assert "systemctl reload ostiar" in result.stdout, result.stdout
        assert ext(cert, x509.SubjectAlternativeName) == ext(old_cert, x509.SubjectAlternativeName)
        assert ext(cert, x509.KeyUsage).value.key_encipherment == (kind == RSA_2048)
        openssl_verify(run, site / "ca", out / "cert.pem", "sslserver")
    else:
        openssl_verify(run, site / "ca", out / "cert.pem", "sslclient")
        assert (out / "bundle.pem").read_bytes() == (
            (out / "key.pem").read_bytes() + (out / "cert.pem").read_bytes()
            + (site / "ca" / "ca.crt").read_bytes()
        )
        p12_key, p12_cert, _ = pkcs12.load_key_and_certificates(
            (out / "bundle.p12").read_bytes(), b"")
        assert p12_cert == cert and public_der(p12_key) == public_der(cert)
        assert mode(out / "key.pem") == 0o600 and mode(out / "bundle.p12") == 0o600

    # The old one stays valid, superseded, until it is revoked by the serial that renew names.
    rows = listed(pki, site)
    assert (rows[hex_serial(old_cert)][1], rows[hex_serial(cert)][1]) == ("superseded", "valid")
    assert f"--serial {hex_serial(old_cert)}" in result.stdout
    pki("revoke", site, "--serial", hex_serial(old_cert))
    assert revoked_serials(load_crl(site)) == {old_cert.serial_number}


def test_revoking_a_dcu_revokes_each_of_its_certificates(pki, site):
    first = dcu_cert(site, DOOR_1)
    pki("renew", site, DOOR_1)
    second = dcu_cert(site, DOOR_1)
    result = pki("revoke", site, DOOR_1)
    assert revoked_serials(load_crl(site)) == {first.serial_number, second.serial_number}
    assert result.stdout.count(f"({DOOR_1})") == 2
    statuses = {serial: row[1] for serial, row in listed(pki, site).items()}
    assert statuses[hex_serial(first)] == statuses[hex_serial(second)] == "revoked"
    assert statuses[hex_serial(dcu_cert(site, DOOR_2))] == "valid"


def test_gen_crl_keeps_the_revocations_with_a_new_validity(pki, site):
    door_1 = dcu_cert(site, DOOR_1)
    pki("revoke", site, DOOR_1)
    first = load_crl(site)
    pki("gen-crl", site, "--days", "7")
    crl = load_crl(site)
    assert revoked_serials(crl) == {door_1.serial_number}
    assert (crl.next_update - crl.last_update) / datetime.timedelta(days=1) == 7
    number = crl.extensions.get_extension_for_class(x509.CRLNumber).value.crl_number
    assert number > first.extensions.get_extension_for_class(x509.CRLNumber).value.crl_number


@pytest.fixture(scope="module")
def foreign_cert(pki: Pki, tmp_path_factory) -> Path:
    """A DCU certificate from another CA, with the name of one of the site's DCUs."""
    directory = tmp_path_factory.mktemp("foreign")
    pki("init", directory, "--ecdsa")
    pki("dcu", directory, "door-1", "127.0.0.1", "--ecdsa")
    return directory / "dcu" / DOOR_1 / "cert.pem"


@pytest.mark.parametrize(
    "args, message",
    [
        (["revoke", "{dir}", "nobody@127.0.0.9"], "no certificate of nobody@127.0.0.9 in"),
        (["revoke", "{dir}", "door-3@127.0.0.3"], "no certificate of door-3@127.0.0.3 in"),
        (["revoke", "{dir}", "--serial", "ABCDEF"], "no certificate with serial ABCDEF"),
        (["revoke", "{dir}", "--cert", "{foreign}"], "was not issued by the CA"),
        (["revoke", "{dir}", "--cert", "{dir}/ca/ca.key"], "holds no PEM certificate"),
        (["revoke", "{dir}", "--cert", "{dir}/missing.pem"], "cannot read"),
        (["renew", "{dir}", "nobody@127.0.0.9"], "no certificate to renew"),
        (["gen-crl", "{dir}/nowhere"], "no such directory"),
    ],
    ids=["unknown-dcu", "unknown-dcu-with-files", "unknown-serial", "foreign-cert", "not-a-cert",
         "missing-file", "renew-unknown-dcu", "no-dir"],
)
def test_revoke_and_renew_refuse_what_the_ca_did_not_issue(
    pki, site, foreign_cert, args, message
):
    # A DCU directory with a certificate that the index does not know (made by hand).
    stray = site / "dcu" / "door-3@127.0.0.3"
    stray.mkdir()
    shutil.copy(foreign_cert, stray / "cert.pem")
    before = snapshot(site)
    argv = [a.replace("{dir}", str(site)).replace("{foreign}", str(foreign_cert)) for a in args]
    result = pki(*argv, expect=1)
    assert message in result.stderr
    assert snapshot(site) == before


def test_revoking_twice_fails_and_keeps_the_crl(pki, site):
    door_1 = dcu_cert(site, DOOR_1)
    pki("revoke", site, DOOR_1)
    before = snapshot(site)
    for args in ([DOOR_1], ["--serial", hex_serial(door_1)],
                 ["--cert", site / "dcu" / DOOR_1 / "cert.pem"]):
        result = pki("revoke", site, *args, expect=1)
        assert "revoked already" in result.stderr, args
    assert snapshot(site) == before


def test_a_ca_without_index_gets_one_with_the_certificates_found(pki, site):
    """A CA made before the index existed: its certificates are entered from their files."""
    for name in ("index.txt", "index.txt.attr", "index.txt.old", "index.txt.attr.old", "serial",
                 "serial.old", "crlnumber"):
        (site / "ca" / name).unlink(missing_ok=True)
    shutil.rmtree(site / "ca" / "certs")
    server, door_1, door_2 = (load_cert(site / "cert.pem"), dcu_cert(site, DOOR_1),
                              dcu_cert(site, DOOR_2))

    result = pki("list", site)
    assert "had no certificate index" in result.stderr
    assert "files are gone" in result.stderr
    rows = listed(pki, site)
    assert {serial: row[1:] for serial, row in rows.items()} == {
        hex_serial(server): ("valid", "localhost"),
        hex_serial(door_1): ("valid", DOOR_1),
        hex_serial(door_2): ("valid", DOOR_2),
    }
    pki("revoke", site, DOOR_2)
    assert revoked_serials(load_crl(site)) == {door_2.serial_number}


def test_init_force_forgets_the_replaced_ca(pki, site):
    pki("revoke", site, DOOR_1)
    pki("init", site, "--force", "--ecdsa")
    # A list of the old CA would keep the service from starting with the new one.
    assert not (site / "ca" / "crl.pem").exists()
    assert listed(pki, site) == {}


# --- an encrypted CA key -------------------------------------------------------------------------

CA_PASSPHRASE = "correct horse 1"


@pytest.fixture(scope="module")
def shared_encrypted_ca(pki: Pki, tmp_path_factory) -> Path:
    directory = tmp_path_factory.mktemp("encrypted-ca")
    secret = directory / "passphrase"
    secret.write_text(CA_PASSPHRASE + "\n")
    pki("init", directory, "--ecdsa", "--encrypt", "--passin", f"file:{secret}")
    return directory


@pytest.fixture
def encrypted_site(shared_encrypted_ca: Path, workdir: Path) -> Path:
    shutil.copytree(shared_encrypted_ca, workdir, dirs_exist_ok=True)
    return workdir


def test_init_encrypt_protects_the_ca_key(shared_encrypted_ca):
    data = (shared_encrypted_ca / "ca" / "ca.key").read_bytes()
    assert data.startswith(b"-----BEGIN ENCRYPTED PRIVATE KEY-----")
    with pytest.raises(TypeError):
        serialization.load_pem_private_key(data, password=None)
    key = serialization.load_pem_private_key(data, password=CA_PASSPHRASE.encode())
    assert public_der(key) == public_der(load_cert(shared_encrypted_ca / "ca" / "ca.crt"))
    assert mode(shared_encrypted_ca / "ca" / "ca.key") == 0o600


# No terminal in these runs: setsid leaves the tool without one, so it cannot prompt.
@pytest.mark.parametrize(
    "options, extra_env, expect, message",
    [
        (["--passin", "file:{dir}/passphrase"], {}, 0, ""),
        ([], {"OSTIAR_PKI_PASSIN": "env:SITE_PASS", "SITE_PASS": CA_PASSPHRASE}, 0, ""),
        (["--passin", "env:SITE_PASS"], {"SITE_PASS": CA_PASSPHRASE}, 0, ""),
        ([], {}, 1, "is encrypted: give its passphrase with --passin"),
        (["--passin", "file:{dir}/wrong"], {}, 1, "wrong passphrase"),
        (["--passin", "env:UNSET_PASS"], {}, 1, "UNSET_PASS is not set"),
        (["--passin", "pass:" + CA_PASSPHRASE], {}, 2, "ps"),
    ],
    ids=["file", "environment-default", "env-var", "none", "wrong", "unset-var", "command-line"],
)
def test_signing_with_an_encrypted_ca_key(
    pki, run, tool, encrypted_site, options, extra_env, expect, message
):
    (encrypted_site / "wrong").write_text("not it\n")
    opts = [o.replace("{dir}", str(encrypted_site)) for o in options]
    before = snapshot(encrypted_site)
    env = {k: v for k, v in os.environ.items() if k != "OSTIAR_PKI_PASSIN"}
    env.update(extra_env)

    dcu = run(["setsid", "-w", tool, "dcu", encrypted_site, "door-1", "127.0.0.1", "--ecdsa",
               *opts], env=env)
    assert dcu.returncode == expect, dcu.describe()
    if expect:
        assert message in dcu.stderr
        assert snapshot(encrypted_site) == before
        return
    cert = dcu_cert(encrypted_site, DOOR_1)
    check_issued_by(cert, load_cert(encrypted_site / "ca" / "ca.crt"))
    for args in (["renew", encrypted_site, DOOR_1], ["revoke", encrypted_site, DOOR_1],
                 ["gen-crl", encrypted_site]):
        step = run(["setsid", "-w", tool, *args, *opts], env=env)
        assert step.returncode == 0, step.describe()
    assert revoked_serials(load_crl(encrypted_site)) == {
        cert.serial_number, dcu_cert(encrypted_site, DOOR_1).serial_number
    }


def test_init_encrypt_without_a_passphrase_writes_nothing(run, tool, workdir):
    env = {k: v for k, v in os.environ.items() if k != "OSTIAR_PKI_PASSIN"}
    result = run(["setsid", "-w", tool, "init", workdir / "site", "--encrypt"], env=env)
    assert result.returncode == 1, result.describe()
    assert "no terminal" in result.stderr
    assert not (workdir / "site").exists()


def run_on_terminal(argv: list, answers: list[str], timeout: float = 120.0) -> tuple[int, str]:
    """Runs argv with a pseudo-terminal as its controlling terminal, typing each answer after the
    next prompt that ends in ": "; returns the exit status and everything the terminal showed."""
    pid, fd = pty.fork()
    if pid == 0:  # the child: the terminal is its own, as an operator's would be
        try:
            os.execvp(argv[0], [os.fspath(a) for a in argv])
        finally:
            os._exit(127)
    shown = b""
    answered_at = 0  # a prompt counts only when it comes after the last answer
    pending = list(answers)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.5)
            if not ready:
                continue
            try:
                chunk = os.read(fd, 4096)
            except OSError:  # the child closed the terminal
                break
            if not chunk:
                break
            shown += chunk
            if pending and shown.endswith(b": ") and len(shown) > answered_at:
                os.write(fd, pending.pop(0).encode() + b"\n")
                answered_at = len(shown)
    finally:
        os.close(fd)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), shown.decode(errors="replace")


def test_passphrase_prompted_on_the_terminal(tool, workdir):
    site = workdir / "site"
    status, shown = run_on_terminal([tool, "init", site, "--encrypt"], ["typed pass", "typed pass"])
    assert status == 0, shown
    assert "Passphrase for the new CA key" in shown and "again" in shown
    assert "typed pass" not in shown  # not echoed
    key = serialization.load_pem_private_key(
        (site / "ca" / "ca.key").read_bytes(), password=b"typed pass"
    )
    assert public_der(key) == public_der(load_cert(site / "ca" / "ca.crt"))

    status, shown = run_on_terminal([tool, "dcu", site, "door-1", "127.0.0.1"], ["typed pass"])
    assert status == 0, shown
    assert f"Passphrase of {site / 'ca' / 'ca.key'}" in shown
    check_issued_by(dcu_cert(site, DOOR_1), load_cert(site / "ca" / "ca.crt"))

    other = workdir / "other"
    status, shown = run_on_terminal([tool, "init", other, "--encrypt"], ["one1", "two2"])
    assert status == 1 and "the two passphrases differ" in shown
    assert not (other / "ca" / "ca.key").exists()


# --- the service with what the tool made ---------------------------------------------------------


class _ToolMadeFiles:
    """Stands in for the black-box tests' certificates: ostiar-pki itself writes the service's
    working directory."""

    def __init__(self, pki: Pki, options: list[str]) -> None:
        self._pki = pki
        self._options = options

    def install_server_files(self, work_dir: Path) -> None:
        self._pki("init", work_dir, *self._options)
        self._pki("server", work_dir, "--ip", "127.0.0.1", "--dns", "localhost", *self._options)
        self._pki("dcu", work_dir, "door-1", "127.0.0.1", *self._options)


@pytest.mark.parametrize("options", [[], ["--ecdsa"]], ids=["rsa", "ecdsa"])
def test_service_accepts_the_certificates(pki, ostiar_bin, options):
    # A short path keeps the log socket's name inside the limit of sun_path.
    root = Path(tempfile.mkdtemp(prefix="ostiar-pki-"))
    ws = None
    try:
        ws = Workspace(root, _ToolMadeFiles(pki, options), ostiar_bin)
        ws.write_config(dcus=["door-1"])
        service = ws.start_ready()
        dcu_dir = ws.work_dir / "dcu" / "door-1@127.0.0.1"
        ca_file = ws.work_dir / "ca" / "ca.crt"
        for identity in (
            Identity(dcu_dir / "cert.pem", dcu_dir / "key.pem"),
            Identity(dcu_dir / "bundle.pem", dcu_dir / "bundle.pem"),
        ):
            client = DcuClient(ws.port, ca_file, identity)
            root_reply = client.get("/")
            assert (root_reply.status, root_reply.body) == (200, b"Hi DCU"), identity
            # The heartbeat looks the id up: the certificate names the configured DCU.
            assert client.get("/heartbeat").status == 200, identity
        assert service.is_running(), service.stderr
    finally:
        if ws is not None:
            ws.close()
        shutil.rmtree(root, ignore_errors=True)
