#!/usr/bin/env python3
"""The console's pages with 10,000 DCUs configured: prints, per page and per
JSON document behind it, the median and 95th percentile of the whole request (TLS handshake with
the operator's certificate included) and the answer's size; and, where Chromium and Selenium are
installed, how long the doors page takes in the browser until its table holds every door; and a
DCU's heartbeat time with the console idle and while a client fetches /api/doors over and over.
Needs
root (the service runs as the black-box tests run it). A hundred of the doors send a heartbeat
(each needs a certificate of its own, whose key is the slow part); the others stay NotSeen.

    bench/console_pages.py [--requests N] [--dcus N] [BINARY]

BINARY: the service, else $OSTIAR_BIN, else build/src/ostiar. Every loop is bounded: a fixed
number of requests, a fixed number of page loads, each with a time limit."""

from __future__ import annotations

import argparse
import shutil
import socket
import ssl
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

from blackbox_service import service_binary

from config_file import Dcu, free_port  # noqa: E402  (the tests' modules)
from https_client import Served, heartbeat, tls_context, wait_serving  # noqa: E402
from pki import Pki  # noqa: E402
from service_runner import Workspace  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "blackbox"))
from console_relay import ConsoleRelay  # noqa: E402

TARGETS = ["/doors", "/console.js", "/api/doors", "/api/now", "/api/door?id=door-7",
           "/api/audit?since=1h", "/api/audit?what=downtime&since=1d"]
BROWSER_LOADS = 5
HEARTBEATS = 2000
MAX_HEARTBEATS = 200_000
LOAD_FETCHES = 20
UP = 100


def get(port: int, context: ssl.SSLContext, target: str) -> tuple[float, int]:
    started = time.perf_counter()
    with context.wrap_socket(socket.create_connection(("127.0.0.1", port), 30),
                             server_hostname="127.0.0.1") as tls:
        tls.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        answer = bytearray()
        while chunk := tls.recv(1 << 16):
            answer += chunk
    elapsed = time.perf_counter() - started
    assert answer.startswith(b"HTTP/1.1 200"), bytes(answer[:200])
    return elapsed, len(answer)


def heartbeat_times(served: Served, while_running: threading.Thread | None = None) -> list[float]:
    """Heartbeats of door-0 on one keep-alive connection, each timed, in ms: HEARTBEATS of them,
    or with `while_running`, as many as fit until it ends (at most MAX_HEARTBEATS)."""
    times = []
    with served.client("door-0@127.0.0.1").http1() as connection:
        while len(times) < (MAX_HEARTBEATS if while_running else HEARTBEATS):
            if while_running and not while_running.is_alive():
                break
            started = time.perf_counter()
            assert connection.request("GET", "/heartbeat").status == 200
            times.append((time.perf_counter() - started) * 1000)
    return sorted(times)


def heartbeats_under_console_load(served: Served, port: int,
                                  context: ssl.SSLContext) -> list[float]:
    """The heartbeat times while another thread fetches /api/doors LOAD_FETCHES times."""
    loader = threading.Thread(
        target=lambda: [get(port, context, "/api/doors") for _ in range(LOAD_FETCHES)])
    loader.start()
    try:
        return heartbeat_times(served, loader)
    finally:
        loader.join(timeout=120)


def quantiles(times: list[float]) -> str:
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    return f"median {statistics.median(times):.2f} ms, p99 {p99:.2f} ms"


def browser_loads(relay: ConsoleRelay, doors: int) -> list[float] | None:
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        return None
    if not shutil.which("chromium") or not shutil.which("chromedriver"):
        return None
    profile = tempfile.mkdtemp(prefix="ostiar-bench-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     f"--user-data-dir={profile}", "--window-size=1400,900"):
        options.add_argument(argument)
    driver = webdriver.Chrome(options=options,
                              service=Service(executable_path=shutil.which("chromedriver")))
    times = []
    try:
        for _ in range(BROWSER_LOADS):
            started = time.perf_counter()
            driver.get(relay.url + "/doors")
            deadline = started + 60
            while driver.execute_script(
                    "return document.querySelectorAll('#doors tbody tr').length") < doors:
                if time.perf_counter() > deadline:
                    raise SystemExit("the doors page did not list every door within 60 s")
                time.sleep(0.02)
            times.append(time.perf_counter() - started)
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    return times


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=20)
    parser.add_argument("--dcus", type=int, default=10_000)
    parser.add_argument("binary", nargs="?")
    args = parser.parse_args()
    binary = service_binary(args.binary)
    root = Path(tempfile.mkdtemp(prefix="ostiar-bench-"))
    ws = Workspace(root, Pki(), binary)
    console_port = free_port()
    try:
        text = ws.write_config(dcus=[Dcu(f"door-{i}") for i in range(args.dcus)],
                               heartbeat_timeout=3600)
        text += ("\n[audit]\ndatabase = 'audit.db'\n"
                 f"\n[console]\nlisten = '127.0.0.1:{console_port}'\noperators = ['alice']\n")
        ws.write_config_bytes(text.encode())
        service = ws.start_ready()
        wait_serving(ws, service, timeout=60)
        served = Served(ws, service)
        for i in range(min(UP, args.dcus)):
            heartbeat(served, f"door-{i}")
        alice = served.clients.identity(ws.pki.client("alice"))
        context = tls_context(served.ca_file, alice)
        print(f"{args.dcus} DCUs configured, {min(UP, args.dcus)} up; "
              f"{args.requests} requests each", flush=True)
        print(f"{'target':<36} {'median ms':>10} {'p95 ms':>8} {'bytes':>10}")
        for target in TARGETS:
            samples = [get(console_port, context, target) for _ in range(args.requests)]
            times = sorted(elapsed * 1000 for elapsed, _ in samples)
            p95 = times[min(len(times) - 1, int(len(times) * 0.95))]
            print(f"{target:<36} {statistics.median(times):>10.1f} {p95:>8.1f} "
                  f"{samples[-1][1]:>10}", flush=True)
        idle = heartbeat_times(served)
        loaded = heartbeats_under_console_load(served, console_port, context)
        print(f"heartbeat, console idle ({len(idle)}): {quantiles(idle)}")
        print(f"heartbeat while /api/doors is fetched {LOAD_FETCHES} times ({len(loaded)}): "
              f"{quantiles(loaded)}", flush=True)
        relay = ConsoleRelay(console_port, served.ca_file, alice.cert, alice.key)
        try:
            loads = browser_loads(relay, args.dcus)
        finally:
            relay.close()
        if loads is None:
            print("browser: chromium, chromium-driver or python3-selenium missing; not measured")
        else:
            print(f"browser, /doors until every door is listed ({BROWSER_LOADS} loads): median "
                  f"{statistics.median(loads) * 1000:.0f} ms, max {max(loads) * 1000:.0f} ms")
    finally:
        ws.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
