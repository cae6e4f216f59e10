#!/usr/bin/env python3
"""The access policy at a site's scale: 100,000 cards, 1,000 groups, 10,000 DCUs. Prints the
service's start-up and reload CPU time and RSS with the policy and without it (the granted list
alone), `ostiar-cards check`'s time, and the server CPU per /card_auth_req of both services side
by side, in interleaved rounds. Needs root (the services run as the black-box tests run them).

    bench/access_policy.py [--rounds N] [--requests N] [BINARY]

BINARY: the service, else $OSTIAR_BIN, else build/src/ostiar (OSTIAR_BUILD_DIR names another
build directory); ostiar-cards is taken from the same build. Every run is bounded: a fixed number
of requests on one keep-alive connection per round."""

from __future__ import annotations

import argparse
import os
import resource
import shutil
import signal
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

from blackbox_service import service_binary
from proc_tree import cpu_us, rss_kib

from config_file import Dcu  # noqa: E402  (the tests' modules, on the path blackbox_service set)
from https_client import Served, serve  # noqa: E402
from pki import Pki  # noqa: E402
from service_runner import Workspace  # noqa: E402

CARDS = 100_000
GROUPS = 1_000
DCUS = 10_000
DOORS_PER_GROUP = 20
SCHEDULES = 10
MASTER = "MASTER0001"
ASKED = "C00000000"  # in groups 0 and 1; group 0 lists door-0 under 'always'
DAYS = "['mon', 'tue', 'wed', 'thu', 'fri', 'sat', 'sun']"


def access_toml() -> str:
    parts = []
    for s in range(SCHEDULES):
        parts.append(f"[schedules.s{s}]\ndays = {DAYS}\nhours = ['0{s % 10}:00-23:30']\n")
    parts.append("[holidays]\ndates = ['2030-01-01', '2030-12-25']\n")
    for g in range(GROUPS):
        doors = ", ".join(f"'door-{(g * DOORS_PER_GROUP + k) % DCUS}'"
                          for k in range(DOORS_PER_GROUP))
        schedule = "always" if g % 2 == 0 else f"s{g % SCHEDULES}"
        parts.append(f"[groups.g{g}]\ndoors = [{doors}]\nschedule = '{schedule}'\n")
    return "\n".join(parts)


def cards_csv() -> str:
    lines = ["card_uid,holder,groups,valid_from,valid_until,state"]
    for i in range(CARDS):
        groups = f"g{i % GROUPS} g{(i + 1) % GROUPS}"
        state = "blocked" if i % 97 == 0 and i else "active"
        lines.append(f"C{i:08d},Holder {i},{groups},2020-01-01,2099-12-31,{state}")
    return "\n".join(lines) + "\n"


def start(binary: Path, root: Path, name: str, pki: Pki, with_policy: bool,
          access: str, cards: str) -> tuple[Workspace, Served]:
    (root / name).mkdir()
    workspace = Workspace(root / name, pki, binary)
    if with_policy:
        (workspace.work_dir / "access.toml").write_text(access)
        (workspace.work_dir / "cards.csv").write_text(cards)
    served = serve(workspace, reload_on_sighup=True, log_threshold="info", granted=[MASTER],
                   dcus=[Dcu(f"door-{i}") for i in range(DCUS)])
    return workspace, served


def reload_cpu_ms(served: Served) -> float:
    pid = served.service.proc.pid
    mark = served.mark()
    before = cpu_us(pid)
    served.service.send(signal.SIGHUP)
    served.wait_since(mark, r"^(Configuration reloaded: |Reload failed; )", timeout=60)
    # The reload's thread is the main thread: its CPU is counted once the line is written.
    return (cpu_us(pid) - before) / 1000


def request_round(served: Served, card: str, requests: int) -> float:
    """Server CPU per request (µs) over `requests` card requests on one connection."""
    pid = served.service.proc.pid
    with served.client("door-0@127.0.0.1").http1() as connection:
        target = f"/card_auth_req?card_uid={card}"
        assert b"granted" in connection.request("GET", target).body
        before = cpu_us(pid)
        for _ in range(requests):
            connection.request("GET", target)
        return (cpu_us(pid) - before) / requests


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary", nargs="?")
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--requests", type=int, default=20000)
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("runs the service in a private mount namespace: run as root")
    binary = service_binary(args.binary)
    cards_tool = binary.parent.parent / "tools" / "ostiar-cards"

    access, cards = access_toml(), cards_csv()
    root = Path(tempfile.mkdtemp(prefix="ostiar-bench-access-"))
    pki = Pki()
    spaces: list[Workspace] = []
    try:
        plain_ws, plain = start(binary, root, "plain", pki, False, access, cards)
        spaces.append(plain_ws)
        policy_ws, policy = start(binary, root, "policy", pki, True, access, cards)
        spaces.append(policy_ws)
        print(f"site: {CARDS} cards, {GROUPS} groups, {DCUS} DCUs "
              f"(cards.csv {len(cards) / 1e6:.1f} MB)")

        start_plain = cpu_us(plain.service.proc.pid) / 1000
        start_policy = cpu_us(policy.service.proc.pid) / 1000
        rss_plain = rss_kib(plain.service.proc.pid) / 1024
        rss_policy = rss_kib(policy.service.proc.pid) / 1024
        print(f"start-up CPU: {start_policy:.0f} ms with the policy, {start_plain:.0f} ms "
              f"without: the policy adds {start_policy - start_plain:.0f} ms")
        print(f"RSS after start: {rss_policy:.1f} MiB with the policy, {rss_plain:.1f} MiB "
              f"without: the policy adds {rss_policy - rss_plain:.1f} MiB")

        reload_plain = statistics.median(reload_cpu_ms(plain) for _ in range(3))
        reload_policy = statistics.median(reload_cpu_ms(policy) for _ in range(3))
        after_plain = rss_kib(plain.service.proc.pid) / 1024
        after_policy = rss_kib(policy.service.proc.pid) / 1024
        print(f"reload CPU (median of 3): {reload_policy:.0f} ms with the policy, "
              f"{reload_plain:.0f} ms without: the policy adds {reload_policy - reload_plain:.0f} "
              f"ms")
        print(f"RSS after 3 reloads: {after_policy:.1f} MiB with the policy, {after_plain:.1f} "
              f"MiB without: the policy adds {after_policy - after_plain:.1f} MiB")

        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        wall = time.monotonic()
        check = subprocess.run([cards_tool, "check", "-C", policy_ws.work_dir],
                               capture_output=True, text=True, timeout=120)
        wall = time.monotonic() - wall
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        print(f"ostiar-cards check: {wall:.2f} s wall, {cpu:.2f} s CPU "
              f"(exit {check.returncode}: {check.stdout.strip().splitlines()[-1]})")

        per_plain, per_policy = [], []
        for _ in range(args.rounds):
            per_plain.append(request_round(plain, MASTER, args.requests))
            per_policy.append(request_round(policy, ASKED, args.requests))
        p, q = statistics.median(per_plain), statistics.median(per_policy)
        print(f"server CPU per /card_auth_req (median of {args.rounds} interleaved rounds of "
              f"{args.requests}): {q:.2f} µs with the policy, {p:.2f} µs with the granted list "
              f"alone: {q - p:+.2f} µs")
        print(f"  rounds, granted list: {' '.join(f'{v:.2f}' for v in per_plain)}")
        print(f"  rounds, policy:       {' '.join(f'{v:.2f}' for v in per_policy)}")
    finally:
        for workspace in spaces:
            workspace.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
