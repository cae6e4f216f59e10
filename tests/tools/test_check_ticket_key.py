"""ostiar-check and the session ticket secret (ticket.key): one that every user can read is
warned of as key.pem is, and with tls.resume_sessions one the service would refuse fails the
check as it would fail the start."""

from __future__ import annotations

import os

from check_fixtures import (  # noqa: F401  (fixtures are found by name)
    CheckDir,
    check,
    check_bin,
    check_certs,
    check_dir,
    check_output,
)


def test_a_ticket_key_every_user_can_read_is_warned_of(
        check_dir: CheckDir, check) -> None:  # noqa: F811
    (check_dir.path / "ticket.key").write_bytes(os.urandom(80))
    (check_dir.path / "ticket.key").chmod(0o644)
    check_dir.write_config(resume_sessions=True)
    result = check(check_dir, "--no-bind")

    assert result.returncode == 0, result.describe()
    assert "warning: ticket.key is readable by every user of this host (mode 0644)" in result.stderr


def test_a_ticket_key_of_the_wrong_size_fails_the_check(
        check_dir: CheckDir, check) -> None:  # noqa: F811
    (check_dir.path / "ticket.key").write_bytes(os.urandom(32))
    (check_dir.path / "ticket.key").chmod(0o600)
    check_dir.write_config(resume_sessions=True)
    result = check(check_dir, "--no-bind")

    assert result.returncode != 0, result.describe()
    assert "ticket.key holds 32 bytes, not 80" in check_output(result)
