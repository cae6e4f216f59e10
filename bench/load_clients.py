"""The load clients, the same for every server: wrk (HTTP/1.1) and h2load (HTTP/2), made
mutual-TLS clients by bench/client_cert_shim.so, and bench/dcu_swarm for handshakes and the mass
reconnect. Each returns what it measured; none runs longer than its bound."""

from __future__ import annotations

import os
import re
import subprocess
from dataclasses import dataclass
from pathlib import Path

_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


@dataclass
class LoadResult:
    requests: int  # completed with an answer
    errors: int  # non-200 answers, socket errors, timeouts
    req_per_s: float
    p50_ms: float
    p99_ms: float


def _shim_env(tools: Path, pki: Path) -> dict[str, str]:
    return {
        **os.environ,
        "LD_PRELOAD": str(tools / "client_cert_shim.so"),
        "BENCH_CLIENT_CERT": str(pki / "load.crt"),
        "BENCH_CLIENT_KEY": str(pki / "load.key"),
    }


def _run(command: list[str], env: dict[str, str], bound: float) -> str:
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=bound)
    if done.returncode != 0:
        raise RuntimeError(f"{command[0]} failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout


def _ms(text: str) -> float:
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(value) * _UNITS[unit]


def wrk(tools: Path, pki: Path, port: int, seconds: float, connections: int) -> LoadResult:
    out = _run(
        ["wrk", "-t", "2", "-c", str(connections), "-d", f"{seconds:g}s", "--timeout", "5s",
         "--latency", f"https://127.0.0.1:{port}/heartbeat"],
        _shim_env(tools, pki), seconds + 30,
    )
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    errors = 0
    if m := re.search(r"Non-2xx or 3xx responses: (\d+)", out):
        errors += int(m.group(1))
    if m := re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out):
        errors += sum(int(v) for v in m.groups())
    return LoadResult(
        requests=requests, errors=errors,
        req_per_s=float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
        p50_ms=_ms(re.search(r"\s50%\s+(\S+)", out).group(1)),
        p99_ms=_ms(re.search(r"\s99%\s+(\S+)", out).group(1)),
    )


def h2load(tools: Path, pki: Path, port: int, seconds: float, connections: int,
           log_file: Path) -> LoadResult:
    out = _run(
        ["h2load", "-t", "2", "-c", str(connections), "-m", "1", "-D", f"{seconds:g}",
         f"--log-file={log_file}", f"https://127.0.0.1:{port}/heartbeat"],
        _shim_env(tools, pki), seconds + 30,
    )
    m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, "
                  r"(\d+) failed, (\d+) errored, (\d+) timeout", out)
    if m is None or "h2" not in out.split("Application protocol:")[-1][:10]:
        raise RuntimeError(f"h2load did not speak HTTP/2:\n{out}")
    done, succeeded = int(m.group(3)), int(m.group(4))
    # Per-request times from the log (h2load itself prints no percentiles): the third column
    # is microseconds from the request's start to the end of its answer.
    times = sorted(int(line.split("\t")[2]) for line in log_file.read_text().splitlines() if line)
    log_file.unlink()
    return LoadResult(
        requests=done, errors=done - succeeded,
        req_per_s=float(re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out).group(1)),
        p50_ms=times[len(times) // 2] / 1e3 if times else 0.0,
        p99_ms=times[len(times) * 99 // 100] / 1e3 if times else 0.0,
    )


@dataclass
class SwarmResult:
    answered: int
    failed: int
    last_answer_s: float
    p50_ms: float
    p99_ms: float
    failures: str


def swarm(tools: Path, port: int, count: int, window: float, cert_list: Path, key: Path,
          close: bool, timeout: float = 60) -> SwarmResult:
    command = [str(tools / "dcu_swarm"), "127.0.0.1", str(port), str(count), f"{window:g}",
               str(cert_list), str(key), "--timeout", f"{timeout:g}"]
    if close:
        command.append("--close")
    done = subprocess.run(command, capture_output=True, text=True, timeout=window + timeout + 30)
    if done.returncode != 0:
        raise RuntimeError(
            f"dcu_swarm failed (exit status {done.returncode}): {done.stderr.strip()}")
    fields = done.stdout.split()
    values = dict(zip(fields[0::2], fields[1::2]))
    return SwarmResult(
        answered=int(values["answered"]), failed=int(values["failed"]),
        last_answer_s=float(values["last_answer_s"]),
        p50_ms=float(values["p50_ms"]), p99_ms=float(values["p99_ms"]),
        failures=done.stderr.strip(),
    )
