"""The shipped Prometheus alerting rules: promtool finds them valid and its unit tests
(prometheus_rules_test.yml) fire each alert when it should and not before; and every metric the
rules name is one the service renders, so that renaming a series cannot leave an alert that never
fires. promtool comes with Debian's prometheus package; without it those two tests are skipped."""

from __future__ import annotations

import re
import shutil
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
RULES = REPO / "packaging" / "examples" / "prometheus-rules.yml"
RULE_TESTS = Path(__file__).resolve().parent / "prometheus_rules_test.yml"
METRICS_SOURCE = REPO / "src" / "app" / "status_metrics.cpp"


@pytest.fixture(scope="module")
def promtool() -> str:
    found = shutil.which("promtool")
    if found is None:
        pytest.skip("promtool is not installed (Debian package prometheus)")
    return found


def test_promtool_accepts_the_rules(promtool: str) -> None:
    result = subprocess.run([promtool, "check", "rules", str(RULES)], capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr


def test_each_alert_fires_when_it_should(promtool: str, tmp_path: Path) -> None:
    shutil.copy(RULES, tmp_path / RULES.name)
    shutil.copy(RULE_TESTS, tmp_path / RULE_TESTS.name)
    result = subprocess.run([promtool, "test", "rules", RULE_TESTS.name], cwd=tmp_path,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr


def _expressions(text: str) -> str:
    """The rules' expressions (single-line and block), without comments and annotations."""
    expressions = []
    lines = text.splitlines()
    for number, line in enumerate(lines):
        match = re.match(r"^(\s*)expr:\s*(.*)$", line)
        if not match:
            continue
        if match.group(2) not in ("|", ">", "|-", ">-"):
            expressions.append(match.group(2))
            continue
        indent = len(match.group(1))
        for following in lines[number + 1:]:
            if following.strip() and len(following) - len(following.lstrip()) <= indent:
                break
            expressions.append(following)
    return "\n".join(expressions)


def test_every_metric_the_rules_use_is_rendered_by_the_service() -> None:
    used = set(re.findall(r"\b(?:ostiar|process)_[a-z0-9_]+", _expressions(RULES.read_text())))
    assert len(used) >= 9, f"the expressions were not found: {sorted(used)}"
    rendered = set(re.findall(r'"((?:ostiar|process)_[a-z0-9_]+)"', METRICS_SOURCE.read_text()))
    assert used <= rendered, f"not rendered by the service: {sorted(used - rendered)}"
