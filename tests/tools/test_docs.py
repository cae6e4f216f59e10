"""The manual pages are the reference of each tool: a page's OPTIONS list exactly the options
that the tool's --help names, and its synopsis of each command names exactly the options of that
command's usage line. A page and a --help that drift apart fail here, in either direction. The
pages are rendered the way test_package.py renders the service's page, warnings failing."""

from __future__ import annotations

import re
import subprocess
from pathlib import Path

import pytest

from test_package import MAN_DIR, REPO, _render

# A long option, a one-letter option, or the bare "--" that ends the options.
OPTION = re.compile(r"(?<![\w-])(?:--[a-z0-9][a-z0-9-]*|-[A-Za-z]|--)(?![\w-])")
HELP_OPTIONS = {"-h", "--help"}


# Each manual page with the environment variable that names its tool (tests/CMakeLists.txt).
TOOLS = {
    "ostiar.8": "OSTIAR_BIN",
    "ostiar-cards.1": "OSTIAR_CARDS_BIN",
    "ostiar-check.1": "OSTIAR_CHECK_BIN",
    "ostiar-dcu.1": "OSTIAR_DCU_BIN",
    "ostiar-pki.1": "OSTIAR_PKI",
    "ostiar-status.1": "OSTIAR_STATUS_BIN",
    "ostiar-audit.1": "OSTIAR_AUDIT_BIN",
}


def help_texts(tool: Path) -> dict[str, str]:
    """--help of the tool (under ""), and of each of its commands when its help lists commands
    ("Commands:" and then one indented command name a line)."""
    def help_of(*args: str) -> str:
        result = subprocess.run([str(tool), *args, "--help"], capture_output=True, text=True,
                                timeout=60)
        assert result.returncode == 0, result.stderr
        return result.stdout + result.stderr

    main = help_of()
    texts = {"": main}
    if "\nCommands:\n" in main:
        block = main.split("\nCommands:\n", 1)[1].split("\n\n", 1)[0]
        for command in re.findall(r"^  ([a-z][a-z-]*)\b", block, re.MULTILINE):
            texts[command] = help_of(command)
    return texts


def _unescape(roff: str) -> str:
    """The text of a roff source line, near enough to find option names in it."""
    text = re.sub(r"\\f(?:\(..|\[[^]]*\]|.)", "", roff)
    return text.replace("\\-", "-").replace("\\e", "\\").replace("\\(em", "-")


def page_option_tags(page: Path) -> set[str]:
    """The options that the page's OPTIONS section lists: those in the tag of each item (the line
    after .TP, and the lines after .TQ), its subsections included; not those its prose names."""
    options: set[str] = set()
    in_options = False
    tag_follows = False
    for line in page.read_text().splitlines():
        if line.startswith(".SH"):
            in_options = line.split(None, 1)[1:] == ["OPTIONS"]
            continue
        if not in_options:
            continue
        if line.startswith((".TP", ".TQ")):
            tag_follows = True
        elif tag_follows and not line.startswith(".\\\""):
            options |= set(OPTION.findall(_unescape(line)))
            tag_follows = False
    return options


def synopsis_lines(text: str) -> list[str]:
    """The rendered SYNOPSIS, one line per form (pages are rendered with very long lines)."""
    synopsis = text.split("\nSYNOPSIS\n", 1)[1].split("\nDESCRIPTION\n", 1)[0]
    return [line.strip() for line in synopsis.splitlines() if line.strip()]


def usage_block(help_text: str) -> str:
    """The usage lines at the top of a --help: its synopsis."""
    match = re.search(r"^usage:.*?(?=\n\n|\Z)", help_text, re.IGNORECASE | re.MULTILINE | re.DOTALL)
    assert match, f"no usage in:\n{help_text}"
    return match.group(0)


@pytest.mark.parametrize("page, variable", TOOLS.items())
def test_man_page_lists_the_options_of_the_help(page: str, variable: str, env_tool) -> None:
    text = _render(MAN_DIR / page)
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "SEE ALSO"):
        assert f"\n{section}\n" in text, section
    helps = help_texts(env_tool(variable))
    offered = set().union(*(OPTION.findall(help_text) for help_text in helps.values()))
    assert offered - HELP_OPTIONS, "the help names no options"
    listed = page_option_tags(MAN_DIR / page)
    assert sorted(offered - listed) == [], f"in --help, not in the OPTIONS of {page}"
    assert sorted(listed - offered) == [], f"in the OPTIONS of {page}, not in --help"


@pytest.mark.parametrize("page, variable", TOOLS.items())
def test_synopsis_has_the_options_of_each_usage(page: str, variable: str, env_tool) -> None:
    """The page's synopsis of each command (each line that names it) and the usage of the
    command's --help name the same options; a tool without commands has one synopsis."""
    helps = help_texts(env_tool(variable))
    forms = synopsis_lines(_render(MAN_DIR / page))
    for command in sorted(helps.keys() - {""}) or [""]:
        mine = [f for f in forms
                if not command or re.search(rf"(?<![\w-]){re.escape(command)}(?![\w-])", f)]
        assert mine, f"the synopsis does not name {command}"
        in_synopsis = set().union(*(OPTION.findall(f) for f in mine)) - HELP_OPTIONS
        in_usage = set(OPTION.findall(usage_block(helps[command]))) - HELP_OPTIONS
        assert in_synopsis == in_usage, (
            f"{command or page}: only in the usage {sorted(in_usage - in_synopsis)}, "
            f"only in the synopsis {sorted(in_synopsis - in_usage)}")


def _headings(text: str) -> list[tuple[int, str]]:
    """The `##`, `###` and `####` headings of a Markdown text, outside its code blocks."""
    found, in_code = [], False
    for line in text.splitlines():
        if line.startswith("```"):
            in_code = not in_code
        elif not in_code and (match := re.match(r"^(#{2,4}) (.+)$", line)):
            found.append((len(match.group(1)), match.group(2)))
    return found


def test_readme_contents_list_every_section_in_order() -> None:
    readme = (REPO / "README.md").read_text()
    headings = [h for h in _headings(readme) if h[1] != "Contents"]
    contents = readme.split("## Contents", 1)[1].split("\n## ", 1)[0]
    # Two spaces of indentation per level below `##`.
    listed = [(2 + (len(line) - len(line.lstrip())) // 2,
               re.sub(r"^\s*- \[(.*)\]\(#.*\)$", r"\1", line))
              for line in contents.splitlines() if line.lstrip().startswith("- [")]
    assert listed == headings


def test_local_links_of_the_docs_lead_to_files() -> None:
    for page in [REPO / "README.md", *sorted((REPO / "docs").glob("*.md"))]:
        for target in re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", page.read_text()):
            if not target.startswith(("http://", "https://", "mailto:")):
                assert (page.parent / target).exists(), f"{page.name}: {target}"
