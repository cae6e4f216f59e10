"""The service's table of configuration keys, as `ostiar-check --list-keys` prints it, against the
two places that describe the keys to an operator: the shipped example configuration and the
README's configuration section. The rule:

- the shipped configuration sets every key that holds a value, and no other key: it is the
  example that explains every key; an optional key whose mere presence turns something on (a
  listener) is shown commented out instead, as `# key = value` in its table;
- the manual page ostiar(8) names every key that holds a value;
- the README's key table has a row for every key that holds a value (a table is described by its
  keys' rows, an array of tables may have its own row), and names no key that the service does
  not read; its example document uses only keys that the service reads;
- the list of the keys that need a restart, in the README's section on reloading and in
  ostiar(8)'s SIGHUP, is exactly the keys that the table marks `restart`, and a row of the
  README's key table says a key is read at start only just when the table marks it so.

A key added to the service's table alone, or to one of these files alone, fails here."""

from __future__ import annotations

import re
import tomllib
from dataclasses import dataclass
from pathlib import Path

import pytest

from check_fixtures import check_bin  # noqa: F401  (fixtures are found by name)
from test_package import MAN_PAGE, _render

REPO = Path(__file__).resolve().parents[2]
SHIPPED_CONFIG = REPO / "packaging" / "ostiar_conf.toml"
README = REPO / "README.md"
README_SECTION = "## Configuration: `ostiar_conf.toml`"


@dataclass(frozen=True)
class Key:
    path: str  # dotted, `[]` after an array of tables: dcu_list[].id_string
    type: str
    presence: str  # "required", or "optional: " and what its absence means
    meaning: str
    change: str  # "reload": a reload applies a change; "restart": it keeps the running value


@pytest.fixture
def keys(check_bin: Path, run) -> dict[str, Key]:
    result = run([check_bin, "--list-keys"])
    assert result.returncode == 0 and result.stderr == "", result.describe()
    listed: dict[str, Key] = {}
    for line in result.stdout.splitlines():
        fields = line.split("\t")
        assert len(fields) == 5 and all(fields), f"not five tab-separated fields: {line!r}"
        key = Key(*fields)
        assert key.presence == "required" or key.presence.startswith("optional: "), line
        assert key.change in ("reload", "restart"), line
        assert key.path not in listed, f"listed twice: {key.path}"
        listed[key.path] = key
    return listed


def value_keys(keys: dict[str, Key]) -> set[str]:
    """The keys that hold a value: those with no key below them."""
    return {path for path in keys
            if not any(other.startswith((f"{path}.", f"{path}[].")) for other in keys)}


def flatten(document: dict, prefix: str = "") -> set[str]:
    """Every key of a TOML document that holds a value, by the paths --list-keys prints."""
    found: set[str] = set()
    for name, value in document.items():
        path = f"{prefix}{name}"
        if isinstance(value, dict):
            found |= flatten(value, f"{path}.")
        elif isinstance(value, list) and value and all(isinstance(v, dict) for v in value):
            for table in value:
                found |= flatten(table, f"{path}[].")
        else:
            found.add(path)
    return found


def readme_section() -> str:
    text = README.read_text()
    assert README_SECTION in text, f"no section {README_SECTION!r} in the README"
    return text.split(README_SECTION, 1)[1].split("\n## ", 1)[0]


def readme_table_keys() -> set[str]:
    """The keys named in the first cell of each row of the section's key table."""
    rows = [line for line in readme_section().splitlines() if line.startswith("|")]
    assert rows and rows[0].startswith("| Key |"), "the section has no table of keys"
    named: set[str] = set()
    for row in rows[2:]:  # after the header and its rule
        first_cell = row.split("|")[1]
        cell_keys = re.findall(r"`([^`]+)`", first_cell)
        assert cell_keys, f"a row that names no key: {row}"
        named.update(cell_keys)
    return named


def readme_example_keys() -> set[str]:
    blocks = re.findall(r"```toml\n(.*?)```", readme_section(), re.DOTALL)
    assert blocks, "the section has no example document"
    return set().union(*(flatten(tomllib.loads(block)) for block in blocks))


def commented_out(text: str) -> str:
    """The document with its commented-out settings (`# name = value`) set."""
    return re.sub(r"(?m)^# ([a-z_]+ = .+)$", r"\1", text)


def test_shipped_configuration_sets_every_key_and_no_other(keys: dict[str, Key]) -> None:
    text = SHIPPED_CONFIG.read_text()
    shipped = flatten(tomllib.loads(text))
    shown = flatten(tomllib.loads(commented_out(text)))
    assert sorted(value_keys(keys) - shown) == [], "not in the shipped configuration"
    assert sorted(shown - set(keys)) == [], "in the shipped configuration, unknown to ostiar"
    assert sorted(k for k in shown - shipped if not is_optional(keys, k)) == [], (
        "required, but commented out in the shipped configuration")


def test_readme_describes_every_key_and_no_other(keys: dict[str, Key]) -> None:
    described = readme_table_keys()
    assert sorted(value_keys(keys) - described) == [], "no row in the README's key table"
    assert sorted(described - set(keys)) == [], "in the README's key table, unknown to ostiar"
    assert sorted(readme_example_keys() - set(keys)) == [], (
        "in the README's example, unknown to ostiar")


def is_optional(keys: dict[str, Key], path: str) -> bool:
    """Whether a file may leave the key out: it, or a table that holds it, is optional."""
    parts = path.replace("[]", "").split(".")
    enclosing = [".".join(parts[:i]) for i in range(1, len(parts))]
    holders = [p for p in keys if p.replace("[]", "") in enclosing]
    return any(keys[p].presence != "required" for p in [*holders, path])


def test_readme_marks_the_optional_keys(keys: dict[str, Key]) -> None:
    # The README says that every key is required unless its row says "Optional".
    rows = {key: row for row in readme_section().splitlines() if row.startswith("| `")
            for key in re.findall(r"`([^`]+)`", row.split("|")[1])}
    for path in sorted(value_keys(keys) & rows.keys()):  # a missing row fails the test above
        says_optional = "Optional" in rows[path].split("|")[2]
        assert says_optional == is_optional(keys, path), rows[path]


def test_man_page_names_every_key(keys: dict[str, Key]) -> None:
    flat = " ".join(_render(MAN_PAGE).split())  # words joined back across line breaks
    assert sorted(k for k in value_keys(keys) if k not in flat) == [], "not named in ostiar(8)"


def shipped_comments() -> dict[str, str]:
    """The comment block just above each key of the shipped configuration, and above each table
    header, by path (a table's by its own path, arrays of tables with `[]`)."""
    comments: dict[str, str] = {}
    table = ""
    block: list[str] = []
    for line in SHIPPED_CONFIG.read_text().splitlines():
        header = re.match(r"^\[\[?([a-z_.]+)\]\]?", line)
        setting = re.match(r"^(?:# )?([a-z_]+) = ", line)
        if header:
            table = header.group(1) + ("[]" if line.startswith("[[") else "")
            comments[table] = " ".join(block)
            block = []
        elif setting:
            comments[f"{table}.{setting.group(1)}" if table else setting.group(1)] = " ".join(block)
            block = []
        elif line.startswith("#"):
            block.append(line)
        else:
            block = []
    return comments


def test_shipped_configuration_marks_the_optional_keys(keys: dict[str, Key]) -> None:
    # Its header says that every key is required unless it says "optional": each optional key,
    # or the optional table that holds it, says so.
    comments = shipped_comments()
    unmarked = []
    for path in sorted(value_keys(keys) & comments.keys()):
        table = path.rsplit(".", 1)[0] if "." in path else ""
        said = comments[path] + " " + comments.get(table, "")
        if is_optional(keys, path) and "optional" not in said.lower():
            unmarked.append(path)
    assert unmarked == [], "optional, but not marked so in the shipped configuration"


README_RELOAD_SECTION = "### Reloading without a restart"
RESTART_LIST_END = "keep their running values"
DOTTED_KEY = re.compile(r"\b[a-z_]+(?:\.[a-z_]+)+\b")


def restart_keys(keys: dict[str, Key]) -> set[str]:
    return {path for path in value_keys(keys) if keys[path].change == "restart"}


def readme_restart_list() -> set[str]:
    """The keys named by the item of the README's reload section that says which keys keep their
    running values."""
    text = README.read_text()
    assert README_RELOAD_SECTION in text, f"no section {README_RELOAD_SECTION!r} in the README"
    section = text.split(README_RELOAD_SECTION, 1)[1].split("\n#", 1)[0]
    items = [" ".join(item.split()) for item in re.split(r"(?m)^- ", section)[1:]]
    listing = [item for item in items if RESTART_LIST_END in item]
    assert len(listing) == 1, f"not one item that says which keys {RESTART_LIST_END}"
    return set(re.findall(r"`([^`]+)`", listing[0].split(RESTART_LIST_END, 1)[0]))


def man_page_restart_list(rendered: str) -> set[str]:
    """The keys named by the sentence of ostiar(8) that says which keys keep their running
    values (under SIGHUP)."""
    flat = " ".join(rendered.split())
    assert flat.count(RESTART_LIST_END) == 1, f"not one sentence that says {RESTART_LIST_END!r}"
    sentence = re.split(r"[.:;] ", flat.split(RESTART_LIST_END, 1)[0])[-1]
    return set(DOTTED_KEY.findall(sentence))


def test_restart_lists_of_the_docs_are_the_keys_marked_restart(keys: dict[str, Key]) -> None:
    marked = restart_keys(keys)
    assert marked, "no key needs a restart"
    assert readme_restart_list() == marked, "the README's list of keys that need a restart"
    assert man_page_restart_list(_render(MAN_PAGE)) == marked, (
        "ostiar(8)'s list of keys that need a restart")


def test_readme_rows_say_start_only_for_the_keys_marked_restart(keys: dict[str, Key]) -> None:
    """A row may leave it to the reload section; a row that says it must be right."""
    for row in readme_section().splitlines():
        if not row.startswith("| `"):
            continue
        says = re.search(r"(?i)read at start only|needs a restart", row.split("|")[2])
        for path in re.findall(r"`([^`]+)`", row.split("|")[1]):
            if says and path in keys:
                assert keys[path].change == "restart", row
