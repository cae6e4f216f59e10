"""Certificates of the benchmark, made with python3-cryptography (fast enough to sign ten
thousand DCU certificates in seconds, which the openssl command line is not).

Writes into OUT:
  ca.crt, ca.key             the CA (RSA 2048) that both servers trust for client certificates
  server.crt, server.key     the server's certificate for 127.0.0.1 (RSA 2048), used by both
  load.crt, load.key         the load clients' DCU "bench-1@127.0.0.1" (RSA 2048)
  mass/key.pem, mass/N.pem   the reconnecting DCUs "mass-N@127.0.1.K", one shared ECDSA P-256
                             key (a cheap signature keeps the client's share of the CPU small)
  mass/ids.txt               "N id address" per line
Existing files are kept when the number of reconnecting DCUs is unchanged.
"""

from __future__ import annotations

import datetime
import ipaddress
import sys
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

LOAD_DCU_ID = "bench-1"
MASS_SOURCES = 8  # source addresses 127.0.1.1 .. 127.0.1.8


def mass_address(index: int) -> str:
    return f"127.0.1.{1 + index % MASS_SOURCES}"


def mass_id(index: int) -> str:
    return f"mass-{index:05d}"


def _pem_key(key) -> bytes:
    return key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    )


def _name(cn: str) -> x509.Name:
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _builder(subject: str, issuer: x509.Name, public_key) -> x509.CertificateBuilder:
    now = datetime.datetime.now(datetime.timezone.utc)
    return (
        x509.CertificateBuilder()
        .subject_name(_name(subject))
        .issuer_name(issuer)
        .public_key(public_key)
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=825))
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False)
    )


def _leaf(subject, ca_cert, ca_key, public_key, usage, san=None) -> x509.Certificate:
    builder = (
        _builder(subject, ca_cert.subject, public_key)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(True, usage == "server", False, False, False, False, False, False, False),
            critical=True,
        )
        .add_extension(
            x509.ExtendedKeyUsage(
                [
                    ExtendedKeyUsageOID.SERVER_AUTH
                    if usage == "server"
                    else ExtendedKeyUsageOID.CLIENT_AUTH
                ]
            ),
            critical=False,
        )
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False
        )
    )
    if san:
        builder = builder.add_extension(x509.SubjectAlternativeName(san), critical=False)
    return builder.sign(ca_key, hashes.SHA256())


def _write(path: Path, data: bytes) -> None:
    path.write_bytes(data)


def make_base(out: Path):
    if (out / "ca.key").exists():
        ca_key = serialization.load_pem_private_key((out / "ca.key").read_bytes(), None)
        ca_cert = x509.load_pem_x509_certificate((out / "ca.crt").read_bytes())
        return ca_cert, ca_key
    ca_key = rsa.generate_private_key(65537, 2048)
    ca_cert = (
        _builder("ostiar bench CA", _name("ostiar bench CA"), ca_key.public_key())
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(False, False, False, False, False, True, True, False, False),
            critical=True,
        )
        .sign(ca_key, hashes.SHA256())
    )
    server_key = rsa.generate_private_key(65537, 2048)
    server_cert = _leaf(
        "127.0.0.1", ca_cert, ca_key, server_key.public_key(), "server",
        [x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")],
    )
    load_key = rsa.generate_private_key(65537, 2048)
    load_cert = _leaf(f"{LOAD_DCU_ID}@127.0.0.1", ca_cert, ca_key, load_key.public_key(), "client")
    pem = serialization.Encoding.PEM
    _write(out / "server.key", _pem_key(server_key))
    _write(out / "server.crt", server_cert.public_bytes(pem))
    _write(out / "load.key", _pem_key(load_key))
    _write(out / "load.crt", load_cert.public_bytes(pem))
    _write(out / "ca.crt", ca_cert.public_bytes(pem))
    _write(out / "ca.key", _pem_key(ca_key))  # last: its presence marks a complete set
    return ca_cert, ca_key


def make_mass(out: Path, count: int, ca_cert, ca_key) -> None:
    mass = out / "mass"
    ids_file = mass / "ids.txt"
    if ids_file.exists() and len(ids_file.read_text().splitlines()) == count:
        return
    mass.mkdir(exist_ok=True)
    key = ec.generate_private_key(ec.SECP256R1())
    _write(mass / "key.pem", _pem_key(key))
    lines = []
    for index in range(count):
        dcu_id, address = mass_id(index), mass_address(index)
        cert = _leaf(f"{dcu_id}@{address}", ca_cert, ca_key, key.public_key(), "client")
        _write(mass / f"{index}.pem", cert.public_bytes(serialization.Encoding.PEM))
        lines.append(f"{index} {dcu_id} {address}\n")
    ids_file.write_text("".join(lines))  # last: marks a complete set


def main() -> None:
    out, count = Path(sys.argv[1]), int(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    ca_cert, ca_key = make_base(out)
    make_mass(out, count, ca_cert, ca_key)


if __name__ == "__main__":
    main()
