"""ostiar-pki operator: a console operator's certificate and the PKCS#12 file a browser imports,
its password never a fixed one."""

from __future__ import annotations

import shutil
import stat
import tomllib
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


@pytest.fixture(scope="session")
def tool(env_tool) -> Path:
    return env_tool("OSTIAR_PKI")


@pytest.fixture(scope="module")
def operator_ca(tool: Path, run, tmp_path_factory) -> Path:
    directory = tmp_path_factory.mktemp("operator-ca")
    result = run([tool, "init", directory])
    assert result.returncode == 0, result.describe()
    return directory


@pytest.fixture
def site(operator_ca: Path, workdir: Path) -> Path:
    shutil.copytree(operator_ca / "ca", workdir / "ca")
    return workdir


def files_of(directory: Path) -> dict[str, bytes]:
    return {str(p.relative_to(directory)): p.read_bytes() if p.is_file() else b""
            for p in sorted(directory.rglob("*"))}


def test_an_operator_gets_a_client_certificate_and_a_random_bundle_password(tool, run, site):
    passwords = []
    for name in ("alice", "bob"):
        result = run([tool, "operator", site, name])
        assert result.returncode == 0, result.describe()
        out = site / "operator" / name
        assert sorted(p.name for p in out.iterdir()) == [
            "cert.pem", "key.pem", "operator.p12", "p12-password"]
        assert stat.S_IMODE(out.stat().st_mode) == 0o700
        for private in ("key.pem", "operator.p12", "p12-password"):
            assert stat.S_IMODE((out / private).stat().st_mode) == 0o600, private
        cert = x509.load_pem_x509_certificate((out / "cert.pem").read_bytes())
        assert [a.value for a in cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)] == [name]
        usage = cert.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
        assert list(usage) == [ExtendedKeyUsageOID.CLIENT_AUTH]
        password = (out / "p12-password").read_text().strip()
        assert len(password) >= 20
        _, p12_cert, extra = pkcs12.load_key_and_certificates(
            (out / "operator.p12").read_bytes(), password.encode())
        assert p12_cert == cert
        ca = x509.load_pem_x509_certificate((site / "ca" / "ca.crt").read_bytes())
        assert extra == [ca]
        with pytest.raises(ValueError):
            pkcs12.load_key_and_certificates((out / "operator.p12").read_bytes(), b"")
        assert password not in result.stdout
        hint = result.stdout[result.stdout.index("[console]"):]
        assert tomllib.loads(hint) == {"console": {"operators": [name]}}
        passwords.append(password)
    assert passwords[0] != passwords[1]


def test_the_bundle_password_can_come_from_a_file(tool, run, site):
    secret = site / "secret"
    secret.write_text("desk password\n")
    result = run([tool, "operator", site, "carol", "--p12-password-file", secret])
    assert result.returncode == 0, result.describe()
    out = site / "operator" / "carol"
    assert not (out / "p12-password").exists()
    assert pkcs12.load_key_and_certificates((out / "operator.p12").read_bytes(),
                                            b"desk password")[1] is not None


@pytest.mark.parametrize("args, message", [
    (["door-1@127.0.0.1"], "contains '@'"),
    (["a/b"], "contains '/'"),
    ([""], "must not be empty"),
    ([], "expected DIR NAME"),
    (["alice", "--p12-password", "x"], "unknown option"),
])
def test_usage_errors_exit_2_and_write_nothing(tool, run, site, args, message):
    before = files_of(site)
    result = run([tool, "operator", site, *args])
    assert result.returncode == 2, result.describe()
    assert message in result.stderr
    assert files_of(site) == before


def test_an_existing_operator_key_is_kept_unless_forced(tool, run, site):
    assert run([tool, "operator", site, "dave"]).returncode == 0
    key = (site / "operator" / "dave" / "key.pem").read_bytes()
    refused = run([tool, "operator", site, "dave"])
    assert refused.returncode == 1, refused.describe()
    assert (site / "operator" / "dave" / "key.pem").read_bytes() == key
    assert run([tool, "operator", site, "dave", "--force"]).returncode == 0
    assert (site / "operator" / "dave" / "key.pem").read_bytes() != key
