"""ostiar-check names the key-exchange groups the service would offer, in order, and warns when
the first is a slow one (a host OpenSSL configuration with P-384 first); [tls] groups settles it,
and a list the library rejects is the service's own start failure."""

from __future__ import annotations

from pathlib import Path

import pytest

from check_fixtures import (  # noqa: F401  (fixtures are found by name)
    CheckDir,
    check_bin,
    check_certs,
    check_dir,
    check_output,
)

SLOW_FIRST = "the first key-exchange group is secp384r1, not X25519 or P-256"
HOST_P384_FIRST = (
    "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n"
    "[tls]\nGroups = P-384:X25519\n"
)


def _check(run, check_bin: Path, directory: CheckDir, host_configuration: str):  # noqa: F811
    configuration = directory.path.parent / "openssl.cnf"
    configuration.write_text(host_configuration)
    return run(
        [check_bin, "-C", directory.path, "--no-bind"],
        cwd=directory.path.parent,
        env={"PATH": f"{directory.bin_dir}:/usr/bin:/bin", "LANG": "C.UTF-8",
             "OPENSSL_CONF": str(configuration)},
    )


@pytest.mark.parametrize("host, setting, named, warned", [
    ("", None, "x25519, secp256r1, x448, secp521r1, secp384r1", False),
    (HOST_P384_FIRST, None, "secp384r1, x25519", True),
    (HOST_P384_FIRST, "X25519:P-256", "x25519, secp256r1", False),
    ("", "P-256:P-384", "secp256r1, secp384r1", False),
], ids=["library defaults", "host puts P-384 first", "groups set", "P-256 first"])
def test_the_groups_in_force_are_named_and_a_slow_first_one_warned_of(
        run, check_bin: Path, check_dir: CheckDir, host: str,  # noqa: F811
        setting: str | None, named: str, warned: bool) -> None:
    if setting is not None:
        check_dir.write_config(tls_groups=setting)
    result = _check(run, check_bin, check_dir, host)

    output = check_output(result)
    assert f"TLS key exchange groups in order of preference: {named}\n" in output, output
    assert (SLOW_FIRST in result.stderr) == warned, output
    assert result.returncode == 0, result.describe()


def test_a_group_list_the_library_rejects_is_a_start_failure(
        run, check_bin: Path, check_dir: CheckDir) -> None:  # noqa: F811
    check_dir.write_config(tls_groups="X25519:P-257")
    result = _check(run, check_bin, check_dir, "")

    assert result.returncode != 0, result.describe()
    assert 'tls.groups "X25519:P-257" is not a list of key-exchange groups' in check_output(result)
