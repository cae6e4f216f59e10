"""What the Debian package ships beside the programs: the systemd unit (its settings, its
ostiar-check line, and systemd-analyze verify when present), the service's manual page (rendered
without warnings, every configuration key documented; test_docs.py checks the tools' pages), the
example configuration (every key present, loadable by the service's own code), the maintainer
scripts (valid shell) and the Debian changelog (the version being built). scripts/package-test
builds and installs the package itself, and runs lintian on it."""

from __future__ import annotations

import os
import re
import shlex
import shutil
import socket
import subprocess
from pathlib import Path

import pytest

from check_fixtures import (  # noqa: F401
    OK_LINE, CheckDir, check, check_bin, check_certs, check_dir)

REPO = Path(__file__).resolve().parents[2]
PACKAGING = REPO / "packaging"
UNIT = PACKAGING / "ostiar.service"
MAN_DIR = PACKAGING / "man"
MAN_PAGE = MAN_DIR / "ostiar.8"
EXAMPLE = PACKAGING / "ostiar_conf.toml"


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
    "Type": "notify",
    "NotifyAccess": "main",
    "User": "ostiar",
    "Group": "ostiar",
    "WorkingDirectory": "/etc/ostiar",
    "ExecStart": "/usr/sbin/ostiar",
    "ExecStartPre": "/usr/bin/ostiar-check -C /etc/ostiar --no-bind --strict",
    "ExecReload": ["/usr/bin/ostiar-check -C /etc/ostiar --no-bind --strict",
                   "/bin/kill -HUP $MAINPID"],
    "RuntimeDirectory": "ostiar",
    "LimitNOFILE": "262144",
    "Environment": "MAILRC=/usr/share/ostiar/mailrc",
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
    # journald must not drop the service's lines, whatever their rate.
    "LogRateLimitIntervalSec": "0",
}


def test_unit_runs_ostiar_sandboxed_with_a_bounded_stop() -> None:
    settings = unit_settings()
    service = settings["Service"]
    for key, value in REQUIRED_SERVICE_SETTINGS.items():
        expected = value if isinstance(value, list) else [value]
        assert service.get(key) == expected, f"{key}: {service.get(key)}"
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
    # ExecStartPre and ExecReload likewise want ostiar-check.
    check = Path("/usr/bin/ostiar-check")
    if not check.exists():
        built = os.environ.get("OSTIAR_CHECK_BIN")
        if not built:
            pytest.skip("neither /usr/bin/ostiar-check nor OSTIAR_CHECK_BIN")
        check = Path(built).resolve()
    unit = tmp_path / "ostiar.service"
    unit.write_text(UNIT.read_text()
                    .replace("ExecStart=/usr/sbin/ostiar", f"ExecStart={binary}")
                    .replace("ExecStartPre=/usr/bin/ostiar-check", f"ExecStartPre={check}")
                    .replace("ExecReload=/usr/bin/ostiar-check", f"ExecReload={check}"))
    result = subprocess.run(
        [analyze, "verify", "--man=no", str(unit)], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    # Unknown keys and unparsable values are only warnings to systemd.
    assert "ostiar.service" not in result.stdout + result.stderr, result.stdout + result.stderr


def _render(page: Path) -> str:
    """The page as man shows it, after a check that groff has no warning about it. Lines are
    long, so that words are not hyphenated, and minus signs read as the '-' a user types."""
    groff = shutil.which("groff")
    if groff is None:
        pytest.skip("groff is not installed")
    warnings = subprocess.run(
        [groff, "-man", "-ww", "-z", str(page)], capture_output=True, text=True, timeout=60
    )
    assert warnings.returncode == 0 and warnings.stderr == "", warnings.stderr
    text = subprocess.run(
        [groff, "-man", "-Tutf8", "-P-cbou", "-rLL=1000n", str(page)],
        capture_output=True, text=True, timeout=60, check=True,
    ).stdout
    return text.replace("\u2212", "-").replace("\u2010", "-")


def test_man_page_renders_and_documents_every_key() -> None:
    text = _render(MAN_PAGE)
    flat = " ".join(text.split())  # words joined back across line breaks
    for section in ("NAME", "SYNOPSIS", "WORKING DIRECTORY", "CONFIGURATION", "CERTIFICATES",
                    "LOGGING", "MAIL", "RUNBOOKS", "SIGNALS", "EXIT STATUS", "FILES"):
        assert f"\n{section}\n" in text, section
    for word in ("ca/ca.crt", "key.pem", "cert.pem", "SIGTERM", "SIGINT", "SIGQUIT", "SIGHUP",
                 "101", "/etc/ostiar", "MAILRC=/usr/share/ostiar/mailrc", "/etc/ostiar/msmtprc",
                 "root@localhost", "NOTIFY_SOCKET"):
        assert word in flat, word


def test_example_configuration_sets_and_explains_every_key() -> None:
    text = EXAMPLE.read_text()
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
    result = subprocess.run(["/bin/sh", "-n", str(path)], capture_output=True, text=True,
                            timeout=30)
    assert result.returncode == 0, result.stderr


def test_conffiles_names_the_installed_configuration() -> None:
    assert (PACKAGING / "deb" / "conffiles").read_text().split() == [
        "/etc/ostiar/ostiar_conf.toml", "/etc/ostiar/msmtprc"]


def test_debian_changelog_is_for_the_version_being_built() -> None:
    parse = shutil.which("dpkg-parsechangelog")
    if parse is None:
        pytest.skip("dpkg-parsechangelog is not installed (package dpkg-dev)")
    version = re.search(r"project\(ostiar VERSION ([0-9.]+)",
                        (REPO / "CMakeLists.txt").read_text()).group(1)
    release = re.search(r"CPACK_DEBIAN_PACKAGE_RELEASE (\d+)",
                        (REPO / "cmake" / "Packaging.cmake").read_text()).group(1)
    result = subprocess.run(
        [parse, "-l", str(PACKAGING / "doc" / "changelog.Debian"), "-S", "Version"],
        capture_output=True, text=True, timeout=60,
    )
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert result.stdout.strip() == f"{version}-{release}"


@pytest.mark.parametrize("setting", ["ExecStartPre", "ExecReload"])
def test_unit_check_refuses_a_misspelt_key_at_start_and_reload(check_dir: CheckDir, check,
                                                               setting: str) -> None:
    """`grnated` for `granted` would start a service that denies every card: the unit's check
    stops the start, or refuses the reload before the SIGHUP, and says what was meant."""
    command = shlex.split(unit_settings()["Service"][setting][0])
    assert command[0] == "/usr/bin/ostiar-check"
    check_dir.write_config()
    path = check_dir.path / "ostiar_conf.toml"
    path.write_text(path.read_text().replace("granted =", "grnated =", 1))
    result = check(check_dir, *command[3:])
    assert result.returncode != 0, result.describe()
    assert "did you mean `global.cards.granted`?" in result.stderr, result.describe()


def test_unit_checks_the_directory_even_while_the_port_is_held(check_dir: CheckDir,
                                                               check) -> None:
    """The check before each start must pass for a good directory whose port is still held (a
    restart, a connection of the old process not yet gone): the service binds it itself."""
    command = shlex.split(unit_settings()["Service"]["ExecStartPre"][0])
    assert command[0] == "/usr/bin/ostiar-check"
    assert command[1:3] == ["-C", "/etc/ostiar"], "the unit checks its working directory"
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", check_dir.port))
    holder.listen()
    check_dir.held.append(holder)
    result = check(check_dir, *command[3:])
    assert result.returncode == 0, result.describe()
    assert OK_LINE in result.stdout, result.describe()
