"""Fixtures for the tests of ostiar-check: a good working directory made from the black-box tests'
certificates and configuration writer, certificates that are broken in one way each, and a runner
for ostiar-check."""

from __future__ import annotations

import datetime
import ipaddress
import os
import pwd
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID

# The black-box tests' certificate authority, configuration writer and service runner, reused.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "blackbox"))
from config_file import free_port, render_config  # noqa: E402
from pki import CertificateAuthority, Issued, Pki, cert_to_pem, new_rsa_key  # noqa: E402

OK_LINE = "ostiar-check: the configuration is OK"


@dataclass
class CheckDir:
    """One working directory for ostiar-check (and the service): the certificate files and a
    configuration on a free port of 127.0.0.1, and a PATH directory with a stand-in `mail`."""

    path: Path
    certs: Pki
    bin_dir: Path
    port: int
    held: list = field(default_factory=list)  # sockets and the like, open until the test ends

    def write_config(self, **overrides: Any) -> None:
        settings = {"ip": "127.0.0.1", "port": self.port, **overrides}
        (self.path / "ostiar_conf.toml").write_text(render_config(**settings))

    def write_server(self, issued: Issued) -> None:
        (self.path / "key.pem").write_bytes(issued.key_pem)
        (self.path / "cert.pem").write_bytes(issued.cert_pem)

    def write_file(self, relative: str, content: bytes) -> Path:
        target = self.path / relative
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(content)
        return target

    def close(self) -> None:
        for resource in self.held:
            resource.close()


def check_output(result) -> str:
    """What an operator sees on the terminal: standard output, then standard error. ostiar-check
    writes facts to the one and findings to the other."""
    return result.stdout + result.stderr


def issue_server_between(
    ca: CertificateAuthority,
    not_before: datetime.datetime,
    not_after: datetime.datetime,
    *,
    names: bool = True,
) -> Issued:
    """A server certificate of the CA valid only from not_before to not_after, naming IP
    127.0.0.1 and DNS localhost unless names is False (then it has no subjectAltName)."""
    key = new_rsa_key()
    builder = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
        .issuer_name(ca.cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
    )
    if names:
        san = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
        builder = builder.add_extension(x509.SubjectAlternativeName(san), critical=False)
    return Issued(key, builder.sign(ca.key, hashes.SHA256()))


def make_crl(
    signer: CertificateAuthority,
    *,
    issuer: x509.Name | None = None,
    next_update_days: float = 365,
    revoked_serials: tuple[int, ...] = (),
    last_update_days: float = -1,
    number: int | None = None,
) -> bytes:
    """A PEM CRL signed with signer's key, naming issuer (default: the signer's subject), last
    updated a day ago unless told, revoking the given serial numbers, with a CRL number when
    given."""
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (
        x509.CertificateRevocationListBuilder()
        .issuer_name(issuer if issuer is not None else signer.cert.subject)
        .last_update(now + datetime.timedelta(days=last_update_days))
        .next_update(now + datetime.timedelta(days=next_update_days))
    )
    if number is not None:
        builder = builder.add_extension(x509.CRLNumber(number), critical=False)
    for serial in revoked_serials:
        builder = builder.add_revoked_certificate(
            x509.RevokedCertificateBuilder()
            .serial_number(serial)
            .revocation_date(now - datetime.timedelta(hours=1))
            .build()
        )
    crl = builder.sign(signer.key, hashes.SHA256())
    return crl.public_bytes(serialization.Encoding.PEM)


def intermediate_ca_pem(ca: CertificateAuthority) -> bytes:
    """A CA certificate that the root signed: a valid CA, but not a self-signed root."""
    key = new_rsa_key()
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "ostiar intermediate")]))
        .issuer_name(ca.cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=365))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(ca.key, hashes.SHA256())
    )
    return cert_to_pem(cert)


def days_from_now(days: float) -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days)


@pytest.fixture(scope="session")
def check_bin(env_tool) -> Path:
    return env_tool("OSTIAR_CHECK_BIN")


@pytest.fixture(scope="session")
def check_certs(check_bin: Path) -> Pki:
    """The installation's CA with the server's certificate, and an unrelated CA (made once)."""
    return Pki()


def make_check_dir(work: Path, bin_dir: Path, port: int, certs: Pki) -> CheckDir:
    """Fills work with the certificate files and a valid configuration on 127.0.0.1:port; puts a
    stand-in `mail` into bin_dir unless one is there."""
    work.mkdir(parents=True, exist_ok=True)
    certs.install_server_files(work)
    bin_dir.mkdir(parents=True, exist_ok=True)
    mail = bin_dir / "mail"
    if not mail.exists():
        mail.write_text("#!/bin/sh\ncat >/dev/null\n")
        mail.chmod(0o755)
    directory = CheckDir(work, certs, bin_dir, port)
    directory.write_config()
    return directory


@pytest.fixture
def check_dir(tmp_path: Path, check_certs: Pki):
    """A working directory that ostiar would start in."""
    directory = make_check_dir(tmp_path / "work", tmp_path / "bin", free_port(), check_certs)
    yield directory
    directory.close()


def current_user() -> str:
    return pwd.getpwuid(os.geteuid()).pw_name


# Passed as `user` to check(): no --user, so ostiar-check picks the user itself.
DEFAULT_USER = None


@pytest.fixture
def check(check_bin: Path, run):
    """check(directory, *args, path=None, user=...) -> the Result of `ostiar-check -C directory
    --user user *args`, run from elsewhere, with the stand-in `mail` on PATH unless `path`
    replaces it. The files are checked as the user running the test unless `user` names another
    (DEFAULT_USER: no --user): on a host where the package is installed, ostiar-check's own
    default, the user ostiar, could not read the test's private directories."""

    def call(directory: CheckDir, *args: str, path: str | None = None, user: str | None = ""):
        env = {
            "PATH": path if path is not None else f"{directory.bin_dir}:/usr/bin:/bin",
            "LANG": "C.UTF-8",
        }
        if user == "":
            user = current_user()
        user_args = [] if user is None else ["--user", user]
        return run(
            [check_bin, "-C", directory.path, *user_args, *args],
            cwd=directory.path.parent,
            env=env,
        )

    return call


def reissued_ca_pem(
    ca: CertificateAuthority, not_before: datetime.datetime, not_after: datetime.datetime
) -> bytes:
    """The CA's own self-signed certificate again (same key and subject, so the server
    certificate still chains to it), valid only from not_before to not_after."""
    cert = (
        x509.CertificateBuilder()
        .subject_name(ca.cert.subject)
        .issuer_name(ca.cert.subject)
        .public_key(ca.key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(ca.key, hashes.SHA256())
    )
    return cert_to_pem(cert)
