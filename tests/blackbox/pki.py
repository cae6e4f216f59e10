"""Certificates for the service and its DCU clients, made with python3-cryptography.

A CertificateAuthority is a self-signed RSA root. It issues the server's certificate (SAN IP
127.0.0.1 and DNS localhost) and client certificates whose subject common name is `id@ipv4`, the
identity a DCU proves to the service.
"""

from __future__ import annotations

import datetime
import ipaddress
from dataclasses import dataclass
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

_VALIDITY = datetime.timedelta(days=30)


def new_rsa_key() -> rsa.RSAPrivateKey:
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def key_to_pem(key: rsa.RSAPrivateKey) -> bytes:
    return key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.TraditionalOpenSSL,
        serialization.NoEncryption(),
    )


def cert_to_pem(cert: x509.Certificate) -> bytes:
    return cert.public_bytes(serialization.Encoding.PEM)


def _name(common_names: str | list[str]) -> x509.Name:
    if isinstance(common_names, str):
        common_names = [common_names]
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn) for cn in common_names])


@dataclass(frozen=True)
class Issued:
    """A private key with its certificate."""

    key: rsa.RSAPrivateKey
    cert: x509.Certificate

    @property
    def key_pem(self) -> bytes:
        return key_to_pem(self.key)

    @property
    def cert_pem(self) -> bytes:
        return cert_to_pem(self.cert)

    def write(self, directory: Path, stem: str) -> tuple[Path, Path]:
        """Writes <stem>.crt and <stem>.key into directory; returns (cert path, key path)."""
        directory.mkdir(parents=True, exist_ok=True)
        cert_path = directory / f"{stem}.crt"
        key_path = directory / f"{stem}.key"
        cert_path.write_bytes(self.cert_pem)
        key_path.write_bytes(self.key_pem)
        key_path.chmod(0o600)
        return cert_path, key_path


class CertificateAuthority:
    """A self-signed root (RSA 2048, SHA-256) that can issue server and client certificates; with
    a `parent`, a CA that the parent issued instead."""

    def __init__(self, common_name: str, parent: CertificateAuthority | None = None) -> None:
        self.key = new_rsa_key()
        now = datetime.datetime.now(datetime.timezone.utc)
        public_key = self.key.public_key()
        issuer = parent or self
        builder = (
            x509.CertificateBuilder()
            .subject_name(_name(common_name))
            .issuer_name(_name(common_name) if parent is None else parent.cert.subject)
            .public_key(public_key)
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + _VALIDITY)
            .add_extension(
                x509.BasicConstraints(ca=True, path_length=None if parent is None else 0),
                critical=True,
            )
            .add_extension(
                x509.KeyUsage(
                    digital_signature=True,
                    content_commitment=False,
                    key_encipherment=False,
                    data_encipherment=False,
                    key_agreement=False,
                    key_cert_sign=True,
                    crl_sign=True,
                    encipher_only=False,
                    decipher_only=False,
                ),
                critical=True,
            )
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False)
        )
        if parent is not None:
            builder = builder.add_extension(
                x509.AuthorityKeyIdentifier.from_issuer_public_key(parent.key.public_key()),
                critical=False,
            )
        self.cert = builder.sign(issuer.key, hashes.SHA256())

    @property
    def cert_pem(self) -> bytes:
        return cert_to_pem(self.cert)

    def _leaf(self, subject: x509.Name) -> tuple[rsa.RSAPrivateKey, x509.CertificateBuilder]:
        key = new_rsa_key()
        now = datetime.datetime.now(datetime.timezone.utc)
        builder = (
            x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(self.cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + _VALIDITY)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(
                x509.AuthorityKeyIdentifier.from_issuer_public_key(self.key.public_key()),
                critical=False,
            )
        )
        return key, builder

    def issue_server(
        self, ips: tuple[str, ...] = ("127.0.0.1",), dns: tuple[str, ...] = ("localhost",)
    ) -> Issued:
        key, builder = self._leaf(_name("localhost"))
        san = [x509.DNSName(d) for d in dns] + [
            x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
        cert = (
            builder.add_extension(x509.SubjectAlternativeName(san), critical=False)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(self.key, hashes.SHA256())
        )
        return Issued(key, cert)

    def issue_client(self, common_names: str | list[str]) -> Issued:
        """A client certificate with the given subject common name(s), in order."""
        key, builder = self._leaf(_name(common_names))
        cert = builder.add_extension(
            x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False
        ).sign(self.key, hashes.SHA256())
        return Issued(key, cert)

    def issue_dcu(self, dcu_id: str, ip: str = "127.0.0.1") -> Issued:
        return self.issue_client(f"{dcu_id}@{ip}")


class Pki:
    """The test session's certificates: the installation's CA with the server's certificate, and
    an unrelated CA whose clients the service must refuse. DCU certificates are made on demand
    and reused within the session (RSA key generation is the slow part)."""

    def __init__(self) -> None:
        self.ca = CertificateAuthority("ostiar test CA")
        self.other_ca = CertificateAuthority("ostiar unrelated CA")
        self.server = self.ca.issue_server()
        self._clients: dict[tuple[int, str | tuple[str, ...]], Issued] = {}

    def dcu(
        self, dcu_id: str, ip: str = "127.0.0.1", *, ca: CertificateAuthority | None = None
    ) -> Issued:
        issuer = ca or self.ca
        cache_key = (id(issuer), f"{dcu_id}@{ip}")
        if cache_key not in self._clients:
            self._clients[cache_key] = issuer.issue_dcu(dcu_id, ip)
        return self._clients[cache_key]

    def client(
        self, common_names: str | list[str], *, ca: CertificateAuthority | None = None
    ) -> Issued:
        """A client certificate with any subject common name(s), made once per session."""
        issuer = ca or self.ca
        names = common_names if isinstance(common_names, str) else tuple(common_names)
        cache_key = (id(issuer), names)
        if cache_key not in self._clients:
            self._clients[cache_key] = issuer.issue_client(common_names)
        return self._clients[cache_key]

    def install_server_files(self, work_dir: Path) -> None:
        """Writes ca/ca.crt, key.pem and cert.pem, the names the service reads at start."""
        (work_dir / "ca").mkdir(parents=True, exist_ok=True)
        (work_dir / "ca" / "ca.crt").write_bytes(self.ca.cert_pem)
        (work_dir / "key.pem").write_bytes(self.server.key_pem)
        (work_dir / "key.pem").chmod(0o600)
        (work_dir / "cert.pem").write_bytes(self.server.cert_pem)


class IntermediateAuthority(CertificateAuthority):
    """A CA that `parent` issued (RSA 2048, SHA-256): it issues DCU certificates as the root does,
    and its DCUs send its certificate above their own."""

    def __init__(self, parent: CertificateAuthority, common_name: str) -> None:
        super().__init__(common_name, parent)

    def write_chain(self, issued: Issued, directory: Path, stem: str) -> tuple[Path, Path]:
        """Writes <stem>.crt (the certificate, then this CA's) and <stem>.key, as a DCU below this
        CA presents them; returns (cert path, key path)."""
        cert_path, key_path = issued.write(directory, stem)
        cert_path.write_bytes(issued.cert_pem + self.cert_pem)
        return cert_path, key_path


def revocation_list_pem(ca: CertificateAuthority, revoked: list[x509.Certificate]) -> bytes:
    """A current CRL of `ca` (last update a minute ago, next update in 7 days) revoking these
    certificates."""
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (
        x509.CertificateRevocationListBuilder()
        .issuer_name(ca.cert.subject)
        .last_update(now - datetime.timedelta(minutes=1))
        .next_update(now + datetime.timedelta(days=7))
    )
    for certificate in revoked:
        builder = builder.add_revoked_certificate(
            x509.RevokedCertificateBuilder()
            .serial_number(certificate.serial_number)
            .revocation_date(now - datetime.timedelta(minutes=1))
            .build()
        )
    return builder.sign(ca.key, hashes.SHA256()).public_bytes(serialization.Encoding.PEM)
