"""A stand-in for the host's `mail` command, put first on the service's PATH.

Each run claims the next numbered directory call-<n> under the record directory and writes into
it: `descriptors` (the descriptors it started with, one "<number> <target>" a line), `args` (its
arguments, NUL-separated), `stdin` (everything read from standard input) and `signals` (the SigBlk
and SigIgn lines of its /proc status, to see what the service passed on), then `done`. It then
writes the file `errors`, when there is one, to its standard error and exits with the n-th line of
the file `statuses` (0 when there is none); the word TERM makes it kill itself with SIGTERM
instead, HANG makes it sleep for two minutes, SLOW for one second before it exits 0, and "SLEEP n"
for n seconds before it exits 0.
"""

from __future__ import annotations

import shlex
import signal
import time
from dataclasses import dataclass
from pathlib import Path

_SCRIPT = """#!/bin/sh
dir={record_dir}
n=1
while ! mkdir "$dir/call-$n" 2>/dev/null; do
    n=$((n + 1))
    [ "$n" -le 10000 ] || exit 99
done
call="$dir/call-$n"
# find writes the file itself: a redirection would make the shell hold a copy of its output.
find /proc/$$/fd -mindepth 1 -maxdepth 1 -fprintf "$call/descriptors" '%f %l\\n'
: > "$call/args"
[ "$#" -eq 0 ] || printf '%s\\0' "$@" > "$call/args"
cat > "$call/stdin"
# Read by the shell itself: a child such as grep could catch the shell blocking every signal
# while it waits for that child.
while IFS= read -r line; do
    case $line in SigBlk:* | SigIgn:*) printf '%s\\n' "$line" ;; esac
done < /proc/$$/status > "$call/signals"
: > "$call/done"
[ ! -f "$dir/errors" ] || cat "$dir/errors" >&2
status=$(sed -n "${{n}}p" "$dir/statuses" 2>/dev/null)
case $status in
TERM) kill -TERM $$ ;;
HANG) exec sleep 120 ;;
SLOW) sleep 1; exit 0 ;;
'SLEEP '*) sleep "${{status#SLEEP }}"; exit 0 ;;
'') exit 0 ;;
*) exit "$status" ;;
esac
"""


@dataclass(frozen=True)
class MailCall:
    args: list[str]
    stdin: str
    sig_blocked: int  # mask of blocked signals, bit n-1 for signal n
    sig_ignored: int
    descriptors: list[int]  # open when it started, less the shell's own handle on the script


def _mask(signals_text: str, field: str) -> int:
    for line in signals_text.splitlines():
        name, _, value = line.partition(":")
        if name == field:
            return int(value.strip(), 16)
    raise AssertionError(f"no {field} in {signals_text!r}")


def signal_bit(sig: signal.Signals) -> int:
    return 1 << (int(sig) - 1)


class FakeMail:
    def __init__(self, bin_dir: Path, record_dir: Path) -> None:
        self.record_dir = record_dir
        record_dir.mkdir(parents=True, exist_ok=True)
        bin_dir.mkdir(parents=True, exist_ok=True)
        script = bin_dir / "mail"
        self.script = script
        script.write_text(_SCRIPT.format(record_dir=shlex.quote(str(record_dir))))
        script.chmod(0o755)

    def set_exit_statuses(self, statuses: list[int | str]) -> None:
        """Exit status of the 1st, 2nd, ... run; later runs exit 0. "TERM": killed by SIGTERM;
        "HANG": sleeps for two minutes before it ends; "SLOW": takes a second, then exits 0;
        "SLEEP n": takes n seconds, then exits 0."""
        (self.record_dir / "statuses").write_text("".join(f"{s}\n" for s in statuses))

    def set_error_output(self, data: bytes) -> None:
        """What every run writes to its standard error before it ends."""
        (self.record_dir / "errors").write_bytes(data)

    def _descriptors(self, listing: str) -> list[int]:
        numbers = []
        for line in listing.splitlines():
            number, _, target = line.partition(" ")
            if target != str(self.script.resolve()):
                numbers.append(int(number))
        return sorted(numbers)

    def calls(self) -> list[MailCall]:
        """The finished runs, in the order they started."""
        found = []
        for call_dir in self.record_dir.glob("call-*"):
            if (call_dir / "done").exists():
                found.append((int(call_dir.name.removeprefix("call-")), call_dir))
        calls = []
        for _, call_dir in sorted(found):
            args = (call_dir / "args").read_bytes().decode().split("\0")[:-1]
            signals_text = (call_dir / "signals").read_text()
            calls.append(
                MailCall(
                    args=args,
                    stdin=(call_dir / "stdin").read_bytes().decode(),
                    sig_blocked=_mask(signals_text, "SigBlk"),
                    sig_ignored=_mask(signals_text, "SigIgn"),
                    descriptors=self._descriptors((call_dir / "descriptors").read_text()),
                )
            )
        return calls

    def wait_for_calls(self, count: int, timeout: float) -> list[MailCall]:
        deadline = time.monotonic() + timeout
        while True:
            calls = self.calls()
            if len(calls) >= count or time.monotonic() >= deadline:
                return calls
            time.sleep(0.1)
