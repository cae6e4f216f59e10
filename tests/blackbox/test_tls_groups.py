"""The key-exchange groups in force are named at start, in order; [tls] groups chooses them, and
a list the library rejects stops the start with a message that names it."""

from __future__ import annotations

import re

import pytest

from https_client import serve
from service_runner import Workspace

GROUPS_LINE = r"^TLS key exchange groups in order of preference: (.+)$"


def _groups_in_force(ws: Workspace) -> list[str]:
    [line] = ws.log.wait_for(GROUPS_LINE, 10)
    return re.match(GROUPS_LINE, line.message).group(1).split(", ")


# The host's OpenSSL configuration may reorder the library's defaults; the service follows it.
HOST_CONFIGURATIONS = {
    "none": ("", ["x25519", "secp256r1", "x448", "secp521r1", "secp384r1"]),
    "P-521 first": ("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n"
                    "[tls]\nGroups = P-521:X25519\n", ["secp521r1", "x25519"]),
}


@pytest.mark.parametrize("host", HOST_CONFIGURATIONS)
def test_the_library_defaults_are_named_at_start(ws: Workspace, host: str) -> None:
    text, named = HOST_CONFIGURATIONS[host]
    (ws.root / "openssl.cnf").write_text(text)
    ws.write_config()
    service = ws.start(extra_env={"OPENSSL_CONF": str(ws.root / "openssl.cnf")})
    service.wait_ready(ws.binary)

    assert _groups_in_force(ws) == named


@pytest.mark.parametrize("setting, named", [
    ("P-384:X25519", ["secp384r1", "x25519"]),
    ("prime256v1", ["secp256r1"]),
])
def test_the_configured_groups_are_in_force_in_their_order(
        ws: Workspace, setting: str, named: list[str]) -> None:
    served = serve(ws, tls_groups=setting)

    assert _groups_in_force(ws) == named
    assert served.client().get("/").status == 200


def test_a_group_list_the_library_rejects_stops_the_start(ws: Workspace) -> None:
    ws.write_config(tls_groups="X25519:P-257")
    service = ws.start()

    assert service.wait_exit() != 0
    said = service.stderr + "\n".join(line.message for line in ws.log.lines())
    assert 'tls.groups "X25519:P-257" is not a list of key-exchange groups' in said, said
