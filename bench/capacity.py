"""How many DCUs one host serves: ostiar with N configured DCUs, each holding its connection and
sending a heartbeat every 10 s, while card requests come at a steady rate; for each N, the card
answers' times (from the request's write to its whole answer, as the DCU sees them), the server's
CPU and memory. Started by `bench/run --capacity`, which builds and installs everything first.

usage: capacity.py WORK TOOLS PKI OSTIAR_BINARY STEP...
"""

from __future__ import annotations

import signal
import subprocess
import sys
import time
from pathlib import Path

import proc_tree
from make_certs import LOAD_DCU_ID
from servers import Ostiar, shipped_rules

INTERVAL_S = 10  # a DCU's heartbeat interval
HOLD_S = 60  # every DCU sends six heartbeats
CARDS_PER_S = 20  # card requests over all DCUs
STARTS_PER_S = 500  # connections opened a second before the hold: a steady state, not a storm
TARGET_P99_MS = 10.0


def run_step(work: Path, tools: Path, pki: Path, binary: Path, ids: list[str],
             cert_list: Path) -> list[str]:
    count = len(ids)
    # With the shipped notification rules, as a site of this size runs: without them each DCU
    # coming up starts a `mail`, and thousands of those, each closing the descriptors it
    # inherits, would be measured instead of the steady state.
    server = Ostiar(work, tools, pki, binary, [LOAD_DCU_ID] + ids, rules=shipped_rules(),
                    name=f"capacity-{count}")
    server.start()
    try:
        command = [str(tools / "dcu_swarm"), "127.0.0.1", str(server.port), str(count),
                   f"{count / STARTS_PER_S:g}", str(cert_list), str(pki / "mass/key.pem"),
                   "--timeout", "60", "--hold", str(HOLD_S), "--interval", str(INTERVAL_S),
                   "--cards", str(CARDS_PER_S)]
        swarm = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        # The first line comes when every connection is up: the hold starts there.
        connected = dict(_pairs(swarm.stdout.readline()))
        cpu0, t0 = proc_tree.cpu_us(server.pid), time.monotonic()
        held_line = swarm.stdout.readline()
        cpu1, t1 = proc_tree.cpu_us(server.pid), time.monotonic()
        rss_mib = proc_tree.rss_kib(server.pid) / 1024
        failures = swarm.stderr.read().strip()
        swarm.wait(30)
    finally:
        server.stop()
    held = dict(_pairs(held_line))
    if not held:
        raise RuntimeError(f"the swarm of {count} ended before its hold: {failures}")
    if failures:
        print(f"  {count} DCUs: {failures}", flush=True)
    cpu_percent = (cpu1 - cpu0) / ((t1 - t0) * 1e6) * 100
    return [
        f"{count}", connected["failed"], held["held"],
        f"{int(held['heartbeats']) / HOLD_S:.0f}", held["heartbeat_p99_ms"], held["cards"],
        held["card_p50_ms"], held["card_p99_ms"], held["card_max_ms"], held["failed"],
        f"{cpu_percent:.0f}", f"{rss_mib:.0f}",
    ]


def _pairs(line: str) -> list[tuple[str, str]]:
    fields = line.split()
    return list(zip(fields[0::2], fields[1::2]))


def main() -> int:
    work, tools, pki, binary = (Path(a) for a in sys.argv[1:5])
    steps = [int(a) for a in sys.argv[5:]]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    lines = (pki / "mass/ids.txt").read_text().splitlines()
    ids = [line.split()[1] for line in lines]
    cert_list = work / "capacity-list.txt"
    cert_list.write_text("".join(
        f"{pki}/mass/{index}.pem {address}\n"
        for index, _, address in (line.split() for line in lines)
    ))
    head = ["DCUs", "refused at connect", "held", "heartbeats/s", "heartbeat p99 ms",
            "card requests", "card p50 ms", "card p99 ms", "card max ms", "failed while held",
            "server CPU %", "server memory MiB"]
    rows = []
    for count in steps:
        if count > len(ids):
            print(f"  {count} DCUs: only {len(ids)} certificates", flush=True)
            break
        print(f"== {count} DCUs, a heartbeat every {INTERVAL_S} s, {CARDS_PER_S} cards/s, "
              f"{HOLD_S} s", flush=True)
        rows.append(run_step(work, tools, pki, binary, ids[:count], cert_list))
        print("  " + " ".join(f"{h}={v}" for h, v in zip(head, rows[-1])), flush=True)
    print()
    print(f"card answers under {TARGET_P99_MS:g} ms p99 is the target; 2 cores shared by the "
          "server and the swarm")
    print("| " + " | ".join(head) + " |")
    print("| " + " | ".join("---" for _ in head) + " |")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
