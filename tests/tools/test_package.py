"""What the Debian package ships beside the programs: the systemd unit (its settings, and
systemd-analyze verify when present), the manual page (rendered without warnings, every
configuration key documented), the example configuration (every key present, loadable by the
service's own code) and the maintainer scripts (valid shell). scripts/package-test builds and
installs the package itself."""

from __future__ import annotations

import os
import shutil
import subprocess
import tomllib
from pathlib import Path

import pytest

from check_fixtures import CheckDir, check, check_bin, check_certs, check_dir  # noqa: F401

PACKAGING = Path(__file__).resolve().parents[2] / "packaging"
UNIT = PACKAGING / "ostiar.service"
MAN_PAGE = PACKAGING / "ostiar.8"
EXAMPLE = PACKAGING / "ostiar_conf.toml"

# Every key the service reads, as the manual page names them.
CONFIG_KEYS = [
    "server.ip", "server.port", "server.log_level",
    "smtp.fqdn", "smtp.port", "smtp.auth_type", "smtp.username", "smtp.password",
    "global.notification.email", "global.notification.sender",
    "global.dcu.door_timeout", "global.dcu.heartbeat_timeout",
    "global.cards.granted",
    "dcu_list[].id_string", "dcu_list[].door_timeout",
]


def unit_settings() -> dict[str, dict[str, list[str]]]:
    """Section -> key -> every value given, in order (systemd allows repeated keys)."""
    sections: dict[str, dict[str, list[str]]] = {}
    current = None
    for raw in UNIT.read_text().splitlines():
        line = raw.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], {})
            continue
        assert current is not None, f"setting outside a section: {raw}"
        key, _, value = line.partition("=")
        current.setdefault(key.strip(), []).append(value.strip())
    return sections


REQUIRED_SERVICE_SETTINGS = {
    "Type": "simple",
    "User": "ostiar",
    "Group": "ostiar",
    "WorkingDirectory": "/etc/ostiar",
    "ExecStart": "/usr/sbin/ostiar",
    "KillSignal": "SIGTERM",
    "TimeoutStopSec": "35",
    "Restart": "on-failure",
    "RestartSec": "2",
    "AmbientCapabilities": "CAP_NET_BIND_SERVICE",
    "CapabilityBoundingSet": "CAP_NET_BIND_SERVICE",
    "NoNewPrivileges": "yes",
    "ProtectSystem": "strict",
    "ProtectHome": "yes",
    "PrivateTmp": "yes",
    "PrivateDevices": "yes",
    "ProtectKernelTunables": "yes",
    "ProtectKernelModules": "yes",
    "ProtectKernelLogs": "yes",
    "ProtectControlGroups": "yes",
    "RestrictAddressFamilies": "AF_UNIX AF_INET",
    "RestrictNamespaces": "yes",
    "LockPersonality": "yes",
    "MemoryDenyWriteExecute": "yes",
    "RestrictRealtime": "yes",
    "SystemCallArchitectures": "native",
}


def test_unit_runs_ostiar_sandboxed_with_a_bounded_stop() -> None:
    settings = unit_settings()
    service = settings["Service"]
    for key, value in REQUIRED_SERVICE_SETTINGS.items():
        assert service.get(key) == [value], f"{key}: {service.get(key)}"
    # The graceful stop takes up to 30 s; systemd must not kill earlier.
    assert int(service["TimeoutStopSec"][0]) > 30
    unit = settings["Unit"]
    for key in ("Wants", "After"):
        assert "systemd-journald-dev-log.socket" in " ".join(unit.get(key, [])).split(), key
    assert settings["Install"]["WantedBy"] == ["multi-user.target"]


def test_unit_passes_systemd_analyze_verify(tmp_path: Path) -> None:
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        pytest.skip("systemd-analyze is not installed")
    # verify wants ExecStart to exist; outside an installed package it names the built binary.
    binary = Path("/usr/sbin/ostiar")
    if not binary.exists():
        built = os.environ.get("OSTIAR_BIN")
        if not built:
            pytest.skip("neither /usr/sbin/ostiar nor OSTIAR_BIN")
        binary = Path(built).resolve()
    unit = tmp_path / "ostiar.service"
    unit.write_text(UNIT.read_text().replace("ExecStart=/usr/sbin/ostiar", f"ExecStart={binary}"))
    result = subprocess.run(
        [analyze, "verify", "--man=no", str(unit)], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    # Unknown keys and unparsable values are only warnings to systemd.
    assert "ostiar.service" not in result.stdout + result.stderr, result.stdout + result.stderr


def _render_man_page() -> str:
    groff = shutil.which("groff")
    if groff is None:
        pytest.skip("groff is not installed")
    warnings = subprocess.run(
        [groff, "-man", "-ww", "-z", str(MAN_PAGE)], capture_output=True, text=True, timeout=60
    )
    assert warnings.returncode == 0 and warnings.stderr == "", warnings.stderr
    return subprocess.run(
        [groff, "-man", "-Tutf8", "-P-cbou", str(MAN_PAGE)],
        capture_output=True, text=True, timeout=60, check=True,
    ).stdout


def test_man_page_renders_and_documents_every_key() -> None:
    text = _render_man_page()
    flat = " ".join(text.split())  # words joined back across line breaks
    for section in ("NAME", "SYNOPSIS", "WORKING DIRECTORY", "CONFIGURATION", "CERTIFICATES",
                    "LOGGING", "SIGNALS", "EXIT STATUS", "FILES"):
        assert f"\n{section}\n" in text, section
    for key in CONFIG_KEYS:
        assert key in flat, key
    for word in ("ca/ca.crt", "key.pem", "cert.pem", "SIGTERM", "SIGINT", "SIGQUIT", "SIGHUP",
                 "101", "/etc/ostiar"):
        assert word in flat, word


def _flatten(document: dict, prefix: str = "") -> set[str]:
    keys: set[str] = set()
    for key, value in document.items():
        path = f"{prefix}{key}"
        if isinstance(value, dict):
            keys |= _flatten(value, f"{path}.")
        elif isinstance(value, list) and value and all(isinstance(v, dict) for v in value):
            for entry in value:
                keys |= _flatten(entry, f"{path}[].")
        else:
            keys.add(path)
    return keys


def test_example_configuration_sets_and_explains_every_key() -> None:
    text = EXAMPLE.read_text()
    assert _flatten(tomllib.loads(text)) == set(CONFIG_KEYS)
    lines = text.splitlines()
    seen: set[str] = set()
    table = ""
    for index, line in enumerate(lines):
        if line.startswith("["):
            table = line.strip("[] ")
        elif "=" in line and not line.lstrip().startswith("#"):
            key = f"{table}.{line.split('=')[0].strip()}"
            if key not in seen:
                seen.add(key)
                assert _explained(lines, index), f"no comment explains: {line}"


def _explained(lines: list[str], index: int) -> bool:
    """A comment stands right above the key, or right above the header of its table when the
    key belongs to the block of keys that directly follows that header."""
    if index > 0 and lines[index - 1].lstrip().startswith("#"):
        return True
    for j in range(index - 1, -1, -1):
        line = lines[j].strip()
        if line.startswith("["):
            return j > 0 and lines[j - 1].lstrip().startswith("#")
        if not line or line.startswith("#"):
            return False
    return False


def test_example_configuration_loads_with_the_service_code(check_dir: CheckDir, check) -> None:
    (check_dir.path / "ostiar_conf.toml").write_text(EXAMPLE.read_text())
    result = check(check_dir)
    assert "configuration: ostiar_conf.toml is valid" in result.stdout, result.describe()
    assert "'door-1': door timeout 5 s" in result.stdout
    assert "'door-2': door timeout 10 s" in result.stdout


@pytest.mark.parametrize("script", ["postinst", "prerm", "postrm"])
def test_maintainer_script_is_valid_shell(script: str) -> None:
    path = PACKAGING / "deb" / script
    assert path.stat().st_mode & 0o111, f"{script} is not executable"
    result = subprocess.run(["/bin/sh", "-n", str(path)], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr


def test_conffiles_names_the_installed_configuration() -> None:
    assert (PACKAGING / "deb" / "conffiles").read_text().split() == ["/etc/ostiar/ostiar_conf.toml"]
