"""CPU time and resident memory of a server's whole process tree, read from /proc.

CPU: utime + stime of every process in the tree (all its threads), plus cutime + cstime of
children it has already reaped (ostiar's `mail` children, say), in clock ticks. Memory: the sum
of Rss from smaps_rollup (exact, unlike the VmRSS counters) over the tree.
"""

from __future__ import annotations

import os

TICK_US = 1e6 / os.sysconf("SC_CLK_TCK")


def _stat_fields(pid: int) -> list[str]:
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    # The command name may hold spaces and parentheses: fields start after the last ')'.
    return text[text.rindex(")") + 2 :].split()


def tree(root: int) -> list[int]:
    children: dict[int, list[int]] = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            ppid = int(_stat_fields(int(name))[1])
        except (OSError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(name))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def cpu_us(root: int) -> float:
    ticks = 0
    for pid in tree(root):
        try:
            fields = _stat_fields(pid)
        except OSError:
            continue
        # utime, stime, cutime, cstime are fields 14 to 17 of stat (11 to 14 after the name).
        ticks += sum(int(v) for v in fields[11:15])
    return ticks * TICK_US


def rss_kib(root: int) -> int:
    total = 0
    for pid in tree(root):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            continue
    return total
