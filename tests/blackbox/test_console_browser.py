"""The security desk's console (`[console]`), in a real browser: headless Chromium driven by
Selenium, talking to the console through a loopback relay that presents the client certificate
(console_relay.py). Who the console lets in is checked without the browser too. Run with
OSTIAR_CONSOLE_SCREENSHOTS=<dir>, it saves a screenshot of each page there."""

from __future__ import annotations

import os
import shutil
import socket
import ssl
import tempfile
import time
import urllib.parse
from pathlib import Path

import pytest

import status_socket as status
from config_file import Dcu, free_port
from console_relay import ConsoleRelay
from https_client import Identity, Served, tls_context, wait_serving

DCUS = [Dcu("door-1"), Dcu("door-2"), Dcu("door-3")]
HOSTILE_CARD = "<script>alert(1)</script>"
# The watchdog scans every 30 s, the first time 30 s after the start.
SCAN_BOUND = 75.0


def _browser_missing() -> str | None:
    for program in ("chromium", "chromedriver"):
        if shutil.which(program) is None:
            return (f"{program} is not installed"
                    " (scripts/deps installs chromium and chromium-driver)")
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed (scripts/deps installs it)"
    return None


def _require_browser() -> None:
    """Skips where the packages are absent; CI (which sets CI) installs them, so there it fails."""
    reason = _browser_missing()
    if reason and os.environ.get("CI"):
        pytest.fail(reason)
    if reason:
        pytest.skip(reason, allow_module_level=True)


_require_browser()
from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import NoAlertPresentException  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402


@pytest.fixture(scope="module")
def console_port() -> int:
    return free_port()


@pytest.fixture(scope="module")
def served(module_ws, console_port: int):
    text = module_ws.write_config(dcus=DCUS, heartbeat_timeout=1,
                                  status_socket=str(module_ws.root / "status.sock"))
    text += ("\n[audit]\ndatabase = 'audit.db'\n"
             f"\n[console]\nlisten = '127.0.0.1:{console_port}'\noperators = ['alice']\n")
    module_ws.write_config_bytes(text.encode())
    service = module_ws.start_ready()
    wait_serving(module_ws, service)
    yield Served(module_ws, service)
    assert service.is_running(), f"the service ended; stderr: {service.stderr!r}"


def _identity(served: Served, common_name: str) -> Identity:
    return served.clients.identity(served.ws.pki.client(common_name))


@pytest.fixture(scope="module")
def relay(served: Served, console_port: int):
    alice = _identity(served, "alice")
    relay = ConsoleRelay(console_port, served.ca_file, alice.cert, alice.key)
    yield relay
    relay.close()


@pytest.fixture(scope="module")
def browser():
    profile = tempfile.mkdtemp(prefix="ostiar-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1400,900", f"--user-data-dir={profile}",
                     "--no-first-run", "--disable-extensions", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync"):
        options.add_argument(argument)
    service = Service(executable_path=shutil.which("chromedriver"))
    driver = webdriver.Chrome(options=options, service=service)
    driver.set_page_load_timeout(20)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def _screenshot(driver, name: str) -> None:
    directory = os.environ.get("OSTIAR_CONSOLE_SCREENSHOTS")
    if directory:
        Path(directory).mkdir(parents=True, exist_ok=True)
        driver.save_screenshot(str(Path(directory) / f"{name}.png"))


def _wait(condition, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        assert time.monotonic() < deadline, what
        time.sleep(0.2)


def _door_states(driver) -> dict[str, str]:
    """What the table shows, read at one moment: the page replaces its rows at each refresh."""
    return driver.execute_script(
        "const states = {};"
        "for (const row of document.querySelectorAll('#doors tbody tr')) {"
        "  states[row.dataset.id] = row.querySelector('td.state').textContent;"
        "}"
        "return states;")


def _cells(driver, selector: str) -> list[str]:
    return driver.execute_script(
        "return [...document.querySelectorAll(arguments[0])].map((cell) => cell.textContent);",
        selector)


def _no_alert(driver) -> bool:
    try:
        driver.switch_to.alert
    except NoAlertPresentException:
        return True
    return False


def test_the_doors_page_lists_the_doors_and_a_silent_one_turns_down(
        served: Served, relay: ConsoleRelay, browser) -> None:
    assert served.client("door-1@127.0.0.1").get("/heartbeat").status == 200
    browser.get(relay.url + "/doors")
    states = _wait(lambda: _door_states(browser), 10, "the doors page listed no door")
    assert set(states) == {"door-1", "door-2", "door-3"}
    _wait(lambda: _door_states(browser).get("door-1") == "Up", 10, "door-1 is not shown Up")
    # A mark that a reload would wipe out.
    browser.execute_script("window.ostiarTestMark = 1")
    _screenshot(browser, "doors")
    _wait(lambda: _door_states(browser).get("door-1") == "Down", SCAN_BOUND,
          "door-1 was not shown Down after its heartbeats stopped")
    assert browser.execute_script("return window.ostiarTestMark") == 1, "the page was reloaded"
    # The state filter leaves the other doors out.
    browser.get(relay.url + "/doors?state=Up")
    _wait(lambda: browser.find_elements(By.CSS_SELECTOR, "#summary") and
          "doors shown" in browser.find_element(By.ID, "summary").text, 10, "no summary")
    assert all(state == "Up" for state in _door_states(browser).values())


def test_the_audit_search_finds_a_decision_made_a_moment_before(
        served: Served, relay: ConsoleRelay, browser) -> None:
    assert served.client("door-2@127.0.0.1").get("/card_auth_req?card_uid=DEADBEEF").status == 200
    query = urllib.parse.urlencode({"card": "DEADBEEF", "door": "door-2", "since": "1h"})

    def found() -> bool:
        browser.get(relay.url + "/audit?" + query)
        _wait(lambda: browser.find_element(By.ID, "summary").text or
              browser.find_element(By.ID, "problem").text, 10, "the search did not answer")
        cells = _cells(browser, "#results td")
        return "DEADBEEF" in cells and "granted" in cells
    # The trail's writer stores what it was given a moment later.
    _wait(found, 10, "the decision was not found")
    _screenshot(browser, "audit")
    csv = browser.find_element(By.ID, "csv").get_attribute("href")
    assert "/api/audit.csv?" in csv and "card=DEADBEEF" in csv


def test_a_hostile_card_number_shows_as_text_and_runs_nothing(
        served: Served, relay: ConsoleRelay, browser) -> None:
    encoded = urllib.parse.quote(HOSTILE_CARD, safe="")
    assert served.client("door-3@127.0.0.1").get(f"/card_auth_req?card_uid={encoded}").status \
        == 200

    def shown_on_now() -> bool:
        browser.get(relay.url + "/now")
        _wait(lambda: _cells(browser, "#denials td"), 10, "the Now page shows no denials table")
        return HOSTILE_CARD in _cells(browser, "#denials td")
    _wait(shown_on_now, 10, "the denial is not on the Now page")
    assert _no_alert(browser)
    # Only the console's own script is in the page: the card became text, not an element.
    assert browser.execute_script("return document.scripts.length") == 1
    _screenshot(browser, "now")
    browser.get(relay.url + "/audit?" + urllib.parse.urlencode({"card": HOSTILE_CARD}))
    _wait(lambda: HOSTILE_CARD in _cells(browser, "#results td"), 10,
          "the search did not find the hostile card")
    assert _no_alert(browser)
    assert browser.execute_script("return document.scripts.length") == 1


def test_the_door_page_shows_its_history(served: Served, relay: ConsoleRelay, browser) -> None:
    # Its own decision: the waiting suite spreads a file's tests over its workers, so another
    # test's decision may have been made on another worker's service.
    assert served.client("door-2@127.0.0.1").get("/card_auth_req?card_uid=DEADBEEF").status == 200

    def shown() -> bool:
        browser.get(relay.url + "/door?id=door-2")
        _wait(lambda: "State" in browser.find_element(By.ID, "door-state").text, 10,
              "the door page shows no state")
        return "DEADBEEF" in browser.find_element(By.ID, "decisions").text
    # The trail's writer stores the decision a moment later.
    _wait(shown, 10, "the door page shows no decision")
    _screenshot(browser, "door")


def test_a_dcu_certificate_gets_403_in_the_browser(served: Served, console_port: int,
                                                   browser) -> None:
    door = _identity(served, "door-1@127.0.0.1")
    dcu_relay = ConsoleRelay(console_port, served.ca_file, door.cert, door.key)
    try:
        browser.get(dcu_relay.url + "/doors")
        assert "operators only" in browser.page_source
        assert not browser.find_elements(By.CSS_SELECTOR, "#doors")
    finally:
        dcu_relay.close()


def _console_get(served: Served, port: int, identity: Identity, target: str) -> bytes:
    context = tls_context(served.ca_file, identity)
    with context.wrap_socket(socket.create_connection(("127.0.0.1", port), 10),
                             server_hostname="127.0.0.1") as tls:
        tls.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        answer = b""
        while chunk := tls.recv(65536):
            answer += chunk
    return answer


@pytest.mark.parametrize("common_name, status", [
    ("alice", b"200"),
    ("Alice", b"403"),
    ("bob", b"403"),
    ("door-2@127.0.0.1", b"403"),
])
def test_only_listed_operators_are_let_in(served: Served, console_port: int, common_name: str,
                                          status: bytes) -> None:
    answer = _console_get(served, console_port, _identity(served, common_name), "/api/doors")
    assert answer.startswith(b"HTTP/1.1 " + status), answer[:200]
    assert (b"door-1" in answer) == (status == b"200")


def test_no_certificate_or_another_ca_fails_the_handshake(served: Served,
                                                          console_port: int) -> None:
    stranger = served.clients.identity(served.ws.pki.client("alice", ca=served.ws.pki.other_ca))
    for identity in (Identity.none(), stranger):
        with pytest.raises((ssl.SSLError, ConnectionResetError, BrokenPipeError)):
            _console_get(served, console_port, identity, "/api/doors")


def test_pages_carry_the_policy_and_anything_but_get_is_refused(served: Served,
                                                                console_port: int) -> None:
    alice = _identity(served, "alice")
    page = _console_get(served, console_port, alice, "/doors").decode(errors="replace")
    assert "Content-Security-Policy: default-src 'none'; script-src 'self';" in page
    assert "frame-ancestors 'none'" in page
    assert "X-Content-Type-Options: nosniff" in page
    context = tls_context(served.ca_file, alice)
    with context.wrap_socket(socket.create_connection(("127.0.0.1", console_port), 10),
                             server_hostname="127.0.0.1") as tls:
        tls.sendall(b"POST /api/doors HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n")
        answer = tls.recv(65536)
    assert answer.startswith(b"HTTP/1.1 405"), answer[:200]
    assert b"Allow: GET" in answer


def test_each_refusal_is_counted_and_logged(served: Served, console_port: int) -> None:
    def refused() -> dict[str, float]:
        return {dict(labels)["reason"]: value
                for (name, labels), value in status.metrics(served.ws.root / "status.sock").items()
                if name == "ostiar_console_refused_total"}
    before = refused()
    assert set(before) == {"handshake", "dcu_certificate", "not_an_operator"}
    _console_get(served, console_port, _identity(served, "door-3@127.0.0.1"), "/doors")
    _console_get(served, console_port, _identity(served, "mallory"), "/doors")
    with pytest.raises((ssl.SSLError, ConnectionResetError, BrokenPipeError)):
        _console_get(served, console_port, Identity.none(), "/doors")
    _wait(lambda: refused()["handshake"] == before["handshake"] + 1, 5,
          "the failed handshake was not counted")
    after = refused()
    assert after["dcu_certificate"] == before["dcu_certificate"] + 1
    assert after["not_an_operator"] == before["not_an_operator"] + 1
    # One line per address and minute, as for the DCUs' refused handshakes: this minute's first
    # refusals from 127.0.0.1 came from the tests before, so no new line need appear here; the
    # lines that did name the console.
    lines = [line.message for line in served.ws.log.lines()
             if "Refused TLS client" in line.message]
    assert lines and all("console: " in line for line in lines), lines
