"""RLIMIT_NOFILE for the tests that run the service out of descriptors: the limit its process gets,
and the test process's own."""

from __future__ import annotations

import contextlib
import functools
import resource
import subprocess
from typing import Iterator

import pytest


@contextlib.contextmanager
def children_get_descriptor_limits(soft: int, hard: int) -> Iterator[None]:
    """Processes started inside get this RLIMIT_NOFILE, set in the child between fork and exec;
    the limits of the test process itself stay (a container may not let even root raise a hard
    limit again)."""

    def limit() -> None:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(subprocess, "Popen", functools.partial(subprocess.Popen, preexec_fn=limit))
        yield


def raise_own_limit(needed: int) -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < needed:
        pytest.skip(f"the test needs {needed} descriptors, its hard limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
