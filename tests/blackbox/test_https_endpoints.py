"""The three DCU endpoints over HTTPS: heartbeat with its state change and mail, card
authorization and events, with their query decoding and their refusals. The service runs with the
test configuration with door-1 without a door timeout of its own (the global one is 5), door-2
with 10, and the granted cards 04A1B2C3D4E5F6 and DEADBEEF."""

from __future__ import annotations

import datetime
import re
import time

import pytest

from config_file import Dcu
from https_client import Response, Served
from syslog_collector import PRI_DEBUG, PRI_ERROR, PRI_INFO

# Read by the served fixture. door-3 and door-4 have the extreme door timeouts.
SERVICE_CONFIG = {
    "dcus": [Dcu("door-1"), Dcu("door-2", door_timeout=10), Dcu("door-3", door_timeout=0),
             Dcu("door-4", door_timeout=65535)],
}
TEXT_PLAIN = "text/plain; charset=utf-8"
RECIPIENTS = "ops@example.org,security@example.org"
SENDER = "ostiar@localhost"
# The service and the test read the same clock; allow for rounding only.
SLACK = 0.01
_STAMP = r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{3}|\.\d{6}|\.\d{9})?)Z"


def identified(dcu_id: str, ip: str = "127.0.0.1") -> list[tuple[int, str]]:
    return [(PRI_DEBUG, f"CN[1] {ip} == {ip}"), (PRI_DEBUG, f"DCU id_string: '{dcu_id}'")]


def own_lines(served: Served, mark: int, response: Response) -> list[tuple[int, str]]:
    """The request's lines before its access line, which shows the status and size."""
    lines = served.request_lines(mark, response)
    assert f'" {response.status} {len(response.body)} "' in lines[-1].message, lines[-1].message
    return [(line.pri, line.message) for line in lines[:-1]]


def parse_utc(text: str) -> float:
    whole, _, fraction = text.partition(".")
    stamp = datetime.datetime.strptime(whole, "%Y-%m-%dT%H:%M:%S")
    stamp = stamp.replace(tzinfo=datetime.timezone.utc)
    return stamp.timestamp() + (int(fraction) / 10 ** len(fraction) if fraction else 0.0)


def reader_config(line: tuple[int, str], dcu_id: str, door_timeout: int, status: str) -> float:
    """Checks the debug rendering of a registry entry; returns its last_seen as a Unix time."""
    pri, message = line
    prefix = (
        f'Reader config: DcuInfo {{ dcu_config: DcuConfig {{ id_string: "{dcu_id}", '
        f"door_timeout: Some({door_timeout}) }}, dcu_status: {status}, last_seen: "
    )
    assert pri == PRI_DEBUG
    match = re.fullmatch(re.escape(prefix) + _STAMP + " }", message)
    assert match, message
    return parse_utc(match.group(1))


def assert_heartbeat_reply(response: Response, before: float, after: float) -> None:
    assert response.status == 200
    assert response.header("content-type") == "application/json"
    match = re.fullmatch(rb'\{"unix_timestamp":"0x([1-9A-F][0-9A-F]*)"\}', response.body)
    assert match, response.body
    # The service reads the same clock between before and after.
    assert int(before) <= int(match.group(1), 16) <= int(after)


def up_mails(served: Served, dcu_id: str, wait: float = 0.0) -> list:
    """The finished mail runs about dcu_id coming up; waits up to `wait` s for the first one."""
    deadline = time.monotonic() + wait
    while True:
        calls = served.ws.mail.calls()
        found = [call for call in calls if call.args[1:2] == [f"DCU {dcu_id} is UP"]]
        if found or time.monotonic() >= deadline:
            return found
        time.sleep(0.05)


# --- Heartbeat ---------------------------------------------------------------------------------


def test_first_heartbeat_brings_the_dcu_up_and_the_second_only_refreshes(served: Served) -> None:
    client = served.client()
    mark = served.mark()
    before = time.time()
    first = client.get("/heartbeat")
    after = time.time()

    assert_heartbeat_reply(first, before, after)
    lines = own_lines(served, mark, first)
    assert lines[:2] == identified("door-1")
    built = reader_config(lines[2], "door-1", 5, "NotSeen")
    # Until the first heartbeat, last_seen is the time at which the registry was built.
    assert built <= before + SLACK
    assert lines[3:] == [(PRI_INFO, "DCU door-1 is UP")]
    mails = up_mails(served, "door-1", wait=5)
    assert [call.args for call in mails] == [
        ["-s", "DCU door-1 is UP", f"-aFrom:{SENDER}", RECIPIENTS]
    ]
    assert mails[0].stdin == "DCU door-1 is UP\n"

    mark = served.mark()
    second_before = time.time()
    second = client.get("/heartbeat", http2=True)
    assert_heartbeat_reply(second, second_before, time.time())
    lines = own_lines(served, mark, second)
    assert lines[:2] == identified("door-1")
    last_seen = reader_config(lines[2], "door-1", 5, "Up")
    assert before - SLACK <= last_seen <= after + SLACK, "last_seen: the first heartbeat's time"
    assert lines[3:] == [], "no second UP line"
    time.sleep(0.5)
    assert len(up_mails(served, "door-1")) == 1, "no second mail"


def test_heartbeat_ignores_its_query_and_renders_its_own_door_timeout(served: Served) -> None:
    mark = served.mark()
    before = time.time()
    response = served.client("door-2@127.0.0.1").get("/heartbeat?card_uid=x&unix_timestamp=0")
    assert_heartbeat_reply(response, before, time.time())
    access = served.request_lines(mark, response)[-1].message
    assert '"GET /heartbeat?card_uid=x&unix_timestamp=0 HTTP/1.1" 200 31 ' in access
    lines = own_lines(served, mark, response)
    reader_config(lines[2], "door-2", 10, "NotSeen")
    assert lines[3:] == [(PRI_INFO, "DCU door-2 is UP")]
    assert len(up_mails(served, "door-2", wait=5)) == 1


UNCONFIGURED_TARGETS = [
    "/heartbeat",
    "/card_auth_req?card_uid=DEADBEEF",
    "/event?time=1&event=2&card_uid=A",
]
UNCONFIGURED_IDS = {
    "ghost": "ghost",
    "empty": "",
    "trailing space": "door-1 ",
    "upper case": "DOOR-1",
}


# Each endpoint refuses the id; its error line comes with the first call only, the next calls
# within the minute are counted for the next line (a removed DCU that keeps calling must not
# flood the log).
@pytest.mark.parametrize("dcu_id", UNCONFIGURED_IDS.values(), ids=UNCONFIGURED_IDS.keys())
def test_unconfigured_dcu_is_refused(served: Served, dcu_id: str) -> None:
    mails_before = len(served.ws.mail.calls())
    for number, target in enumerate(UNCONFIGURED_TARGETS):
        mark = served.mark()

        response = served.client(f"{dcu_id}@127.0.0.1").get(target)

        assert (response.status, response.body) == (401, b""), target
        assert response.header("content-length") == "0"
        assert response.header("content-type") is None
        refused = [(PRI_ERROR, f"DCU {dcu_id} without configuration contacted server")]
        assert own_lines(served, mark, response) == identified(dcu_id) + (
            refused if number == 0 else []), target
    assert len(served.ws.mail.calls()) == mails_before


# --- Card authorization -------------------------------------------------------------------------

GRANTED_5 = b'{"cmd":"granted","timeout":5}'
DENIED = b'{"cmd":"denied","timeout":null}'

CARD_CASES = {
    "granted, global timeout": ("door-1", "card_uid=DEADBEEF", GRANTED_5, '"DEADBEEF"'),
    "granted, own timeout": (
        "door-2", "card_uid=DEADBEEF", b'{"cmd":"granted","timeout":10}', '"DEADBEEF"'
    ),
    "granted, door timeout 65535": (
        "door-4", "card_uid=DEADBEEF", b'{"cmd":"granted","timeout":65535}', '"DEADBEEF"'
    ),
    "other granted card": ("door-1", "card_uid=04A1B2C3D4E5F6", GRANTED_5, '"04A1B2C3D4E5F6"'),
    "lower case": ("door-1", "card_uid=deadbeef", DENIED, '"deadbeef"'),
    "lower case, long card": ("door-2", "card_uid=04a1b2c3d4e5f6", DENIED, '"04a1b2c3d4e5f6"'),
    "prefix": ("door-1", "card_uid=DEADBEE", DENIED, '"DEADBEE"'),
    "extension": ("door-1", "card_uid=DEADBEEF0", DENIED, '"DEADBEEF0"'),
    "empty": ("door-1", "card_uid=", DENIED, '""'),
    "percent-encoded": ("door-1", "card_uid=DEAD%42%45EF", GRANTED_5, '"DEADBEEF"'),
    "plus is a space": ("door-1", "card_uid=DEAD+BEEF", DENIED, '"DEAD BEEF"'),
    "other parameters ignored": ("door-1", "x=1&card_uid=DEADBEEF&y", GRANTED_5, '"DEADBEEF"'),
    "quote and backslash escaped": ("door-1", "card_uid=a%22b%5Cc", DENIED, r'"a\"b\\c"'),
}


@pytest.mark.parametrize(
    "dcu_id, query, body, rendered", CARD_CASES.values(), ids=CARD_CASES.keys()
)
def test_card_authorization(
    served: Served, dcu_id: str, query: str, body: bytes, rendered: str
) -> None:
    mark = served.mark()

    response = served.client(f"{dcu_id}@127.0.0.1").get(f"/card_auth_req?{query}")

    assert (response.status, response.body) == (200, body)
    assert response.header("content-type") == "application/json"
    card_line = (PRI_DEBUG, f"Card: {rendered}")
    # Without access.toml the granted list alone decides.
    reason = "master card" if b'"granted"' in body else "unknown card"
    decision_line = (PRI_DEBUG, f"Card decision: {reason}")
    assert own_lines(served, mark, response) == identified(dcu_id) + [card_line, decision_line]


def test_card_and_event_requests_do_not_count_as_heartbeats(served: Served) -> None:
    client = served.client("door-3@127.0.0.1")
    before = time.time()
    assert client.get("/heartbeat").status == 200
    after = time.time()
    # From now on a refreshed last_seen would be later than the heartbeat's and show.
    while time.time() <= after + SLACK:
        time.sleep(0.01)

    assert client.get("/card_auth_req?card_uid=DEADBEEF").body == b'{"cmd":"granted","timeout":0}'
    assert client.get("/event?time=1&event=1&card_uid=A").body == b"OK"

    mark = served.mark()
    again = client.get("/heartbeat")
    last_seen = reader_config(own_lines(served, mark, again)[2], "door-3", 0, "Up")
    assert before - SLACK <= last_seen <= after + SLACK


CARD_QUERY_ERRORS = {
    "no query": ("", "missing field `card_uid`"),
    "other parameters only": ("uid=DEADBEEF&card=DEADBEEF", "missing field `card_uid`"),
    "duplicate": ("card_uid=DEADBEEF&card_uid=DEADBEEF", "duplicate field `card_uid`"),
}


def assert_query_refused(served: Served, path: str, query: str, message: str,
                         handler_line: str) -> None:
    """The query is answered 400 with its decoding message; the handler never runs."""
    mark = served.mark()
    response = served.client().get(path + (f"?{query}" if query else ""))
    assert response.status == 400
    assert response.body == f"Query deserialize error: {message}".encode()
    assert response.header("content-type") == TEXT_PLAIN
    lines = own_lines(served, mark, response)
    assert lines[0] == (
        PRI_DEBUG, f'Failed during Query extractor deserialization. Request path: "{path}"'
    )
    assert not [text for _, text in lines if text.startswith(handler_line)]


@pytest.mark.parametrize("query, message", CARD_QUERY_ERRORS.values(), ids=CARD_QUERY_ERRORS.keys())
def test_card_query_errors(served: Served, query: str, message: str) -> None:
    assert_query_refused(served, "/card_auth_req", query, message, "Card: ")


# --- Events ------------------------------------------------------------------------------------

EVENT_CASES = {
    "plain": ("time=17&event=3&card_uid=AB", 'time: 17, event: 3, card_uid: "AB"'),
    "any order": ("card_uid=AB&event=3&time=17", 'time: 17, event: 3, card_uid: "AB"'),
    "empty card": ("time=17&event=3&card_uid=", 'time: 17, event: 3, card_uid: ""'),
    "unknown parameters ignored": (
        "note=x&time=1&event=0&card_uid=X&junk=-1", 'time: 1, event: 0, card_uid: "X"'
    ),
    "largest numbers": (
        "time=18446744073709551615&event=255&card_uid=Z",
        'time: 18446744073709551615, event: 255, card_uid: "Z"',
    ),
    "leading zeros": ("time=00017&event=003&card_uid=A", 'time: 17, event: 3, card_uid: "A"'),
    "decoded plus signs and escapes": (
        "time=%2B5&event=%2B7&card_uid=a+b%21", 'time: 5, event: 7, card_uid: "a b!"'
    ),
    "escaped card": (
        "time=2&event=9&card_uid=a%22b%27c%5Cd%09e%0Af",
        r"time: 2, event: 9, card_uid: " + '"a\\"b\\\'c\\\\d\\te\\nf"',
    ),
}


@pytest.mark.parametrize("query, rendered", EVENT_CASES.values(), ids=EVENT_CASES.keys())
def test_event_is_logged(served: Served, query: str, rendered: str) -> None:
    mark = served.mark()

    response = served.client().get(f"/event?{query}")

    assert (response.status, response.body) == (200, b"OK")
    assert response.header("content-type") is None
    assert own_lines(served, mark, response) == identified("door-1") + [
        (PRI_INFO, f"DCU ID: door-1 - DcuEvent {{ {rendered} }}")
    ]


EVENT_QUERY_ERRORS = {
    "event 256": ("time=1&event=256&card_uid=A", "number too large to fit in target type"),
    "time beyond 64 bits": (
        "time=18446744073709551616&event=1&card_uid=A", "number too large to fit in target type"
    ),
    "negative time": ("time=-1&event=1&card_uid=A", "invalid digit found in string"),
    "fraction": ("time=1.5&event=1&card_uid=A", "invalid digit found in string"),
    "plus decoded to a space": ("time=+1&event=1&card_uid=A", "invalid digit found in string"),
    "empty time": ("time=&event=1&card_uid=A", "cannot parse integer from empty string"),
    "lone plus sign": ("time=%2B&event=1&card_uid=A", "cannot parse integer from empty string"),
    "all missing": ("", "missing field `time`"),
    "event missing": ("time=1&card_uid=A", "missing field `event`"),
    "card missing": ("event=1&time=1", "missing field `card_uid`"),
    "duplicate time": ("time=1&time=2&event=1&card_uid=A", "duplicate field `time`"),
    "duplicate card": ("card_uid=A&time=1&event=1&card_uid=B", "duplicate field `card_uid`"),
    "first problem in query order": (
        "event=256&time=-1&card_uid=A", "number too large to fit in target type"
    ),
}


@pytest.mark.parametrize(
    "query, message", EVENT_QUERY_ERRORS.values(), ids=EVENT_QUERY_ERRORS.keys()
)
def test_event_query_errors(served: Served, query: str, message: str) -> None:
    assert_query_refused(served, "/event", query, message, "DCU ID: ")
