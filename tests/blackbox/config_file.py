"""Writes ostiar_conf.toml for a test, from a complete valid set of values that a test overrides.

Values render by their Python type: int as a TOML integer, float as a TOML float, str as a TOML
basic string, list as an array, and Raw as its text unchanged (for deliberately broken values).
A key whose value is OMIT is left out of the file.
"""

from __future__ import annotations

import os
import random
import socket
from dataclasses import dataclass
from pathlib import Path
from typing import Any


@dataclass(frozen=True)
class Raw:
    """TOML text written as it stands, e.g. Raw("0x1BB") or Raw("'443'")."""

    text: str


class _Omit:
    def __repr__(self) -> str:
        return "OMIT"


OMIT: Any = _Omit()


@dataclass(frozen=True)
class Dcu:
    id_string: str
    door_timeout: Any = OMIT
    notify: Any = OMIT


# The lowest port free_port() hands out: above the well-known and registered services that a
# test machine may run.
_FIRST_FREE_PORT = 10000


def _port_share() -> range:
    """The ports this suite may hand out: below the range the system takes connections' source
    ports from, so that no client's connection can take a port between its probe and the
    service's bind, and split into OSTIAR_TEST_PORT_SHARE ("k/n", default "0/1") so that suites
    run side by side never hand out the same port."""
    ephemeral_low = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    share, shares = (int(n) for n in os.environ.get("OSTIAR_TEST_PORT_SHARE", "0/1").split("/"))
    assert 0 <= share < shares, "OSTIAR_TEST_PORT_SHARE is k/n with 0 <= k < n"
    # pytest-xdist's workers of one suite split its share again.
    workers = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1"))
    worker = int(os.environ.get("PYTEST_XDIST_WORKER", "gw0").removeprefix("gw"))
    share, shares = share * workers + worker, shares * workers
    width = (ephemeral_low - _FIRST_FREE_PORT) // shares
    assert width >= 100, "too few ports below the system's source port range"
    first = _FIRST_FREE_PORT + share * width
    return range(first, first + width)


def free_port() -> int:
    """A TCP port on 127.0.0.1 that nobody uses right now, from this suite's share."""
    ports = _port_share()
    for port in random.sample(ports, min(len(ports), 500)):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue  # in use, or still held by a closed connection
            return port
    raise RuntimeError(f"no free port in {ports}")


def toml_string(text: str) -> str:
    out = ['"']
    for ch in text:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append(f"\\u{ord(ch):04X}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def toml_value(value: Any) -> str:
    if isinstance(value, Raw):
        return value.text
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, str):
        return toml_string(value)
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(toml_value(v) for v in value) + "]"
    raise TypeError(f"no TOML rendering for {value!r}")


DEFAULTS: dict[str, Any] = {
    "ip": "127.0.0.1",
    "port": 8443,
    "log_level": 3,
    "reload_on_sighup": OMIT,  # a bool
    "log_refused_handshakes": OMIT,  # a bool
    "smtp_fqdn": "",
    "smtp_port": 25,
    "smtp_auth_type": "",
    "smtp_username": "",
    "smtp_password": "",
    "email": ["ops@example.org", "security@example.org"],
    "sender": "ostiar@localhost",
    # The notification rules; absent unless a test sets them.
    "group_seconds": OMIT,
    "flap_changes": OMIT,
    "flap_minutes": OMIT,
    "startup_seconds": OMIT,
    "retry_seconds": OMIT,
    "door_timeout": 5,
    "heartbeat_timeout": 90,
    "granted": ["04A1B2C3D4E5F6", "DEADBEEF"],
    "dcus": [Dcu("door-1"), Dcu("door-2", door_timeout=10)],
    "status_socket": OMIT,  # a path: the [status] table with it
    "metrics_listen": OMIT,  # "a.b.c.d:port", in the [status] table
    "log_threshold": OMIT,  # "error" ... "debug": [log] level, the table with it
    "resume_sessions": OMIT,  # a bool: [tls] resume_sessions, the table with it
    "tls_groups": OMIT,  # an OpenSSL group list: [tls] groups, the table with it
}


def _table(header: str, items: list[tuple[str, Any]]) -> list[str]:
    lines = [header]
    lines += [f"{key} = {toml_value(value)}" for key, value in items if value is not OMIT]
    return lines + [""]


def render_config(**overrides: Any) -> str:
    """The whole file; keyword names are those of DEFAULTS (smtp keys prefixed with smtp_)."""
    unknown = set(overrides) - set(DEFAULTS)
    if unknown:
        raise KeyError(f"unknown configuration values: {sorted(unknown)}")
    v = {**DEFAULTS, **overrides}
    lines: list[str] = []
    lines += _table(
        "[server]",
        [("ip", v["ip"]), ("port", v["port"]), ("log_level", v["log_level"]),
         ("reload_on_sighup", v["reload_on_sighup"]),
         ("log_refused_handshakes", v["log_refused_handshakes"])],
    )
    lines += _table(
        "[smtp]",
        [
            ("fqdn", v["smtp_fqdn"]),
            ("port", v["smtp_port"]),
            ("auth_type", v["smtp_auth_type"]),
            ("username", v["smtp_username"]),
            ("password", v["smtp_password"]),
        ],
    )
    rules = ["group_seconds", "flap_changes", "flap_minutes", "startup_seconds", "retry_seconds"]
    lines += _table(
        "[global.notification]",
        [("email", v["email"]), ("sender", v["sender"])] + [(key, v[key]) for key in rules],
    )
    lines += _table(
        "[global.dcu]",
        [("door_timeout", v["door_timeout"]), ("heartbeat_timeout", v["heartbeat_timeout"])],
    )
    if v["granted"] is not OMIT:
        lines += _table("[global.cards]", [("granted", v["granted"])])
    if v["status_socket"] is not OMIT:
        lines += _table("[status]", [("socket", v["status_socket"]),
                                     ("metrics_listen", v["metrics_listen"])])
    if v["log_threshold"] is not OMIT:
        lines += _table("[log]", [("level", v["log_threshold"])])
    if v["resume_sessions"] is not OMIT or v["tls_groups"] is not OMIT:
        lines += _table("[tls]", [("resume_sessions", v["resume_sessions"]),
                                  ("groups", v["tls_groups"])])
    if v["dcus"] is not OMIT:
        if not v["dcus"]:
            # A bare key after a table header would belong to that table: put it first.
            lines = ["dcu_list = []", ""] + lines
        for dcu in v["dcus"]:
            dcu = Dcu(dcu) if isinstance(dcu, str) else dcu
            lines += _table(
                "[[dcu_list]]",
                [
                    ("id_string", dcu.id_string),
                    ("door_timeout", dcu.door_timeout),
                    ("notify", dcu.notify),
                ],
            )
    return "\n".join(lines)
