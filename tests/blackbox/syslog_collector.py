"""A stand-in system log daemon: a datagram socket that a thread drains as lines arrive.

The host keeps net.unix.max_dgram_qlen small (10), and the service writes with a blocking socket,
so a reader that falls behind would stall the service's logging threads: the thread receives
continuously and only parses and stores. Every line is checked for the RFC 3164 shape the service
writes, "<PRI>Mmm dd hh:mm:ss ostiar[0]: message" with nothing after the message; lines that fail
the check are kept in `malformed` with the reason.
"""

from __future__ import annotations

import datetime
import os
import re
import select
import socket
import threading
import time
from dataclasses import dataclass
from pathlib import Path

# What settle() sends through the socket behind the service's lines; never a line of its own.
_SETTLE_MARK = b"settle-mark "

MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")
PRI_ERROR, PRI_WARNING, PRI_INFO, PRI_DEBUG = 11, 12, 14, 15
_KNOWN_PRI = {PRI_ERROR, PRI_WARNING, PRI_INFO, PRI_DEBUG}
_LINE = re.compile(rb"<(\d{1,3})>([A-Za-z]{3}) (\d\d) (\d\d):(\d\d):(\d\d) ostiar\[0\]: (.*)", re.S)
# The line's time stamp is the host's local time when it was written; allow for a busy machine.
_CLOCK_TOLERANCE = datetime.timedelta(seconds=10)


@dataclass(frozen=True)
class LogLine:
    pri: int
    timestamp: str  # "Mmm dd hh:mm:ss" as written
    message: str
    raw: bytes
    received: float  # time.monotonic() at arrival


def _stamp_near(
    month: int, day: int, h: int, m: int, s: int, now: datetime.datetime,
    earliest: datetime.datetime,
) -> bool:
    # No year in the line: try the neighbouring years too, for a run across New Year.
    for year in (now.year - 1, now.year, now.year + 1):
        try:
            stamp = datetime.datetime(year, month, day, h, m, s)
        except ValueError:
            continue
        if earliest - _CLOCK_TOLERANCE <= stamp <= now + _CLOCK_TOLERANCE:
            return True
    return False


def parse_line(
    raw: bytes, now: datetime.datetime, earliest: datetime.datetime | None = None
) -> tuple[LogLine | None, str]:
    """Returns (line, "") for a well-formed line, else (None or the line, reason). now: the
    current local time of the service; earliest: the oldest time a line may carry (now when not
    given; earlier once the reader has stopped reading for a while)."""
    match = _LINE.fullmatch(raw)
    if not match:
        return None, "not <PRI>Mmm dd hh:mm:ss ostiar[0]: message"
    pri_text, month_text, day, hour, minute, second, message = match.groups()
    line = LogLine(
        pri=int(pri_text),
        timestamp=raw[match.start(2) : match.end(6)].decode(),
        message=message.decode("utf-8", errors="replace"),
        raw=raw,
        received=time.monotonic(),
    )
    if pri_text != str(int(pri_text)).encode() or line.pri not in _KNOWN_PRI:
        return line, f"PRI {pri_text!r} is not one of {sorted(_KNOWN_PRI)}"
    if month_text.decode() not in MONTHS:
        return line, f"month {month_text!r} is not an English abbreviation"
    d, h, m, s = int(day), int(hour), int(minute), int(second)
    if not (1 <= d <= 31 and h < 24 and m < 60 and s < 60):
        return line, "time stamp out of range"
    if message.endswith((b"\n", b"\0")):
        return line, "line ends with a line feed or NUL"
    if not _stamp_near(MONTHS.index(month_text.decode()) + 1, d, h, m, s, now, earliest or now):
        return line, f"time stamp {line.timestamp} is not the local time {now:%b %d %H:%M:%S}"
    return line, ""


class SyslogCollector:
    def __init__(self, socket_path: Path, utc_offset: datetime.timedelta) -> None:
        """utc_offset: that of the service's local time zone, to check the time stamps."""
        self.path = socket_path
        self._utc_offset = utc_offset
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self._sock.bind(os.fspath(socket_path))
        self._lines: list[LogLine] = []
        self.malformed: list[tuple[bytes, str]] = []
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._reading = threading.Event()
        self._reading.set()
        # Lines written while the reader paused arrive late with their own time stamps.
        self._paused_at: datetime.datetime | None = None
        self._marks_sent = 0
        self._marks_seen = 0
        self._thread = threading.Thread(target=self._run, name="syslog-collector", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.is_set():
            if not self._reading.wait(0.1):
                continue
            ready, _, _ = select.select([self._sock], [], [], 0.1)
            if not ready:
                continue
            while self._reading.is_set():
                try:
                    raw = self._sock.recv(1 << 16, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    break
                if raw.startswith(_SETTLE_MARK):
                    with self._cond:
                        self._marks_seen = int(raw[len(_SETTLE_MARK) :])
                        self._cond.notify_all()
                    continue
                now = self._local_now()
                line, reason = parse_line(raw, now, self._paused_at)
                with self._cond:
                    if reason:
                        self.malformed.append((raw, reason))
                    if line is not None:
                        self._lines.append(line)
                    self._cond.notify_all()

    def pause(self) -> None:
        """Stops reading, as a busy daemon would: datagrams wait in the socket until it is full,
        then the sender finds no room. Lines already received are kept. From now on, a line may
        carry any time stamp since the pause."""
        if self._paused_at is None:
            self._paused_at = self._local_now()
        self._reading.clear()

    def _local_now(self) -> datetime.datetime:
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        return now + self._utc_offset

    def resume(self) -> None:
        self._reading.set()

    def close(self) -> None:
        self._stop.set()
        self._thread.join(timeout=5)
        self._sock.close()

    def settle(self, timeout: float = 30.0) -> None:
        """Waits until every line already in the socket has been taken and parsed: sends a
        mark through the socket and waits for the reader to reach it. Once the service has
        exited, nothing more can come; while it runs, only what it has already sent is covered.
        Not while paused."""
        assert self._reading.is_set(), "settle() while the reader is paused"
        with self._cond:
            self._marks_sent += 1
            mark = self._marks_sent
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sender:
            # Blocking: a full socket takes the mark as soon as the reader makes room.
            sender.settimeout(timeout)
            sender.sendto(_SETTLE_MARK + str(mark).encode(), os.fspath(self.path))
        with self._cond:
            if not self._cond.wait_for(lambda: self._marks_seen >= mark, timeout):
                raise AssertionError(f"the log reader did not reach its mark within {timeout} s")

    def lines(self) -> list[LogLine]:
        with self._cond:
            return list(self._lines)

    def lines_since(self, mark: int) -> list[LogLine]:
        """The lines from index `mark` on; cheap to call often on a long log."""
        with self._cond:
            return self._lines[mark:]

    def messages(self) -> list[str]:
        return [line.message for line in self.lines()]

    def matching(self, pattern: str) -> list[LogLine]:
        regex = re.compile(pattern)
        return [line for line in self.lines() if regex.search(line.message)]

    def wait_for(self, pattern: str, timeout: float, count: int = 1) -> list[LogLine]:
        """Waits until `count` lines whose message matches the regex have arrived; returns them
        all. Fails with the lines seen so far when the time runs out."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [line for line in self._lines if regex.search(line.message)]
                if len(found) >= count:
                    return found
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    seen = "\n".join(repr(line.raw) for line in self._lines) or "(none)"
                    raise AssertionError(
                        f"{len(found)} of {count} log lines matching {pattern!r} within "
                        f"{timeout} s; lines received:\n{seen}"
                    )
                self._cond.wait(remaining)
