"""ostiar-pki, the installation's certificate tool: what it writes is checked with
python3-cryptography and `openssl verify`, what it refuses leaves the directory as it was, and
one run of the real service accepts the certificates it made."""

from __future__ import annotations

import datetime
import os
import re
import shutil
import stat
import sys
import tempfile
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
    ],
)
def test_help(pki, args, shown):
    result = pki(*args)
    assert result.stdout.startswith(f"Usage: {shown}")
    assert result.stderr == ""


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
