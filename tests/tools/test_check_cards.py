"""ostiar-check runs the access files' check of ostiar-cards: it refuses what start-up would
refuse and warns of what it would accept, and --strict makes a door outside dcu_list an error."""

from __future__ import annotations

import pytest

from check_fixtures import (  # noqa: F401  (fixtures are found by name)
    OK_LINE,
    CheckDir,
    check,
    check_bin,
    check_certs,
    check_dir,
)
from config_file import Dcu

ACCESS_TOML = """\
[schedules.office]
days = ['mon', 'tue', 'wed', 'thu', 'fri']
hours = ['07:00-19:00']

[groups.staff]
doors = ['door-1', 'door-9']
schedule = 'office'
"""
CARDS_CSV = (
    "card_uid,holder,groups,valid_from,valid_until,state\n"
    "ANN,Ann Smith,staff,,,active\n"
    "OLD,Old Timer,staff,,2020-01-31,active\n"
)
UNKNOWN_DOOR = "access.toml:6: groups.staff: door 'door-9' is not in dcu_list"
EXPIRED = "cards.csv:3: card 'OLD' (Old Timer) has expired: it was valid until 2020-01-31"


def _site(check_dir: CheckDir, cards: str = CARDS_CSV) -> None:
    check_dir.write_config(dcus=[Dcu("door-1")], granted=["MASTER"])
    check_dir.write_file("access.toml", ACCESS_TOML.encode())
    check_dir.write_file("cards.csv", cards.encode())


def test_warns_of_the_access_files_as_ostiar_cards_does(check_dir: CheckDir, check) -> None:
    _site(check_dir)
    result = check(check_dir)
    assert result.returncode == 0, result.describe()
    assert result.stdout.splitlines()[-1].startswith(OK_LINE)
    assert "ostiar_conf.toml: 1 master card (the granted list)" in result.stdout
    assert "cards.csv: 2 cards" in result.stdout
    assert f"warning: {UNKNOWN_DOOR}" in result.stderr, result.describe()
    assert f"warning: {EXPIRED}" in result.stderr, result.describe()


def test_strict_makes_a_door_outside_dcu_list_an_error(check_dir: CheckDir, check) -> None:
    _site(check_dir)
    result = check(check_dir, "--strict")
    assert result.returncode == 1, result.describe()
    assert f"error: {UNKNOWN_DOOR}" in result.stderr, result.describe()
    assert f"warning: {EXPIRED}" in result.stderr, "an ended validity stays a warning"


@pytest.mark.parametrize("cards, diagnostic", [
    (CARDS_CSV + "ZED,Zed,staff nope,,,active\n", "cards.csv:4: unknown group 'nope'"),
    (CARDS_CSV + "ANN,Ann Again,staff,,,active\n", "cards.csv:4: card 'ANN' is already on line 2"),
    (CARDS_CSV + "ZED,Zed,staff\n", "cards.csv:4: 3 fields, expected 6"),
])
def test_refuses_what_start_up_refuses(check_dir: CheckDir, check, cards: str,
                                       diagnostic: str) -> None:
    _site(check_dir, cards)
    result = check(check_dir)
    assert result.returncode == 1, result.describe()
    assert f"error: ostiar would refuse to start or to reload: {diagnostic}" in result.stderr, \
        result.describe()


def test_without_access_toml_only_the_master_cards_are_named(check_dir: CheckDir, check) -> None:
    check_dir.write_config(dcus=[Dcu("door-1")], granted=["MASTER"])
    result = check(check_dir)
    assert result.returncode == 0, result.describe()
    assert "no access.toml: the master cards alone open the doors" in result.stdout
    assert "access.toml" not in result.stderr
