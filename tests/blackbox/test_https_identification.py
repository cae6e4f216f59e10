"""Identification of the calling DCU from its client certificate and its source address, and the
order in which the arguments of a handler are built and their failures chosen."""

from __future__ import annotations

import re
from dataclasses import dataclass

import pytest

from https_client import Response, Served
from syslog_collector import PRI_DEBUG, PRI_ERROR

TEXT_PLAIN = "text/plain; charset=utf-8"
MALFORMED = (PRI_ERROR, re.escape("Error identifying reader: Malformed certificate CN"))
INTERNAL_ERROR = (PRI_ERROR, re.escape('Internal Server Error: ""'))
# The failure's rendering after the prefix is the framework's own.
ERROR_IN_RESPONSE = (PRI_DEBUG, r"Error in response: .+")


def compared(a: str, b: str) -> tuple[int, str]:
    return PRI_DEBUG, re.escape(f"CN[1] {a} == {b}")


def invalid_identity(common_name: str, address: str) -> tuple[int, str]:
    """The wrong-address refusal, naming the certificate's CN and the connection's address."""
    return PRI_ERROR, re.escape(
        f"Error DCU provided invalid identity: certificate {common_name} used from {address}")


def identified(dcu_id: str) -> tuple[int, str]:
    return PRI_DEBUG, re.escape(f"DCU id_string: '{dcu_id}'")


def query_failed(path: str) -> tuple[int, str]:
    text = f'Failed during Query extractor deserialization. Request path: "{path}"'
    return PRI_DEBUG, re.escape(text)


def lines_before_access(served: Served, mark: int, response: Response, source_ip: str) -> list:
    """The request's own lines without its access line (which must be last and show the status
    and size of the response)."""
    lines = served.request_lines(mark, response, source_ip)
    status_and_size = f'" {response.status} {len(response.body)} "'
    assert status_and_size in lines[-1].message, lines[-1].message
    return lines[:-1]


def assert_lines(lines: list, expected: list[tuple[int, str]]) -> None:
    got = [(line.pri, line.message) for line in lines]
    assert len(got) == len(expected) and all(
        pri == want_pri and re.fullmatch(pattern, message)
        for (pri, message), (want_pri, pattern) in zip(got, expected)
    ), f"got {got}, expected {expected}"


@dataclass(frozen=True)
class IdentityCase:
    common_names: str | list[str]
    source_ip: str
    status: int
    lines: list[tuple[int, str]]


ROOT_CASES = {
    "id and matching address": IdentityCase(
        "door-1@127.0.0.1", "127.0.0.1", 200,
        [compared("127.0.0.1", "127.0.0.1"), identified("door-1")],
    ),
    "another loopback address": IdentityCase(
        "door-1@127.0.0.2", "127.0.0.2", 200,
        [compared("127.0.0.2", "127.0.0.2"), identified("door-1")],
    ),
    "id kept as written": IdentityCase(
        "Door 1@127.0.0.1", "127.0.0.1", 200,
        [compared("127.0.0.1", "127.0.0.1"), identified("Door 1")],
    ),
    "empty id": IdentityCase(
        "@127.0.0.1", "127.0.0.1", 200, [compared("127.0.0.1", "127.0.0.1"), identified("")]
    ),
    "CN names another address": IdentityCase(
        "door-1@127.0.0.2", "127.0.0.1", 401,
        [compared("127.0.0.2", "127.0.0.1"),
         invalid_identity("door-1@127.0.0.2", "127.0.0.1"), ERROR_IN_RESPONSE],
    ),
    "connection from another address": IdentityCase(
        "door-1@127.0.0.1", "127.0.0.2", 401,
        [compared("127.0.0.1", "127.0.0.2"),
         invalid_identity("door-1@127.0.0.1", "127.0.0.2"), ERROR_IN_RESPONSE],
    ),
    "address with leading zeros": IdentityCase(
        "door-1@127.000.0.1", "127.0.0.1", 401,
        [compared("127.000.0.1", "127.0.0.1"),
         invalid_identity("door-1@127.000.0.1", "127.0.0.1"), ERROR_IN_RESPONSE],
    ),
    "address with a port": IdentityCase(
        "door-1@127.0.0.1:443", "127.0.0.1", 401,
        [compared("127.0.0.1:443", "127.0.0.1"),
         invalid_identity("door-1@127.0.0.1:443", "127.0.0.1"), ERROR_IN_RESPONSE],
    ),
    "no @": IdentityCase("door-1", "127.0.0.1", 500, [MALFORMED, INTERNAL_ERROR]),
    "two @": IdentityCase("door@1@127.0.0.1", "127.0.0.1", 500, [MALFORMED, INTERNAL_ERROR]),
    "first of two CNs valid": IdentityCase(
        ["door-1@127.0.0.1", "door-2@127.0.0.9"], "127.0.0.1", 200,
        [compared("127.0.0.1", "127.0.0.1"), identified("door-1")],
    ),
    "first of two CNs invalid": IdentityCase(
        ["door-2@127.0.0.9", "door-1@127.0.0.1"], "127.0.0.1", 401,
        [compared("127.0.0.9", "127.0.0.1"),
         invalid_identity("door-2@127.0.0.9", "127.0.0.1"), ERROR_IN_RESPONSE],
    ),
}


@pytest.mark.parametrize("http2", [False, True], ids=["http1.1", "h2"])
@pytest.mark.parametrize("case", ROOT_CASES.values(), ids=ROOT_CASES.keys())
def test_identification_of_the_caller(served: Served, case: IdentityCase, http2: bool) -> None:
    client = served.client(case.common_names, case.source_ip)
    mark = served.mark()

    response = client.get("/", http2=http2)

    assert response.status == case.status
    if case.status == 200:
        assert response.body == b"Hi DCU"
        assert response.header("content-type") is None
    else:
        assert response.body == b""
        assert response.header("content-type") == TEXT_PLAIN
    assert_lines(lines_before_access(served, mark, response, case.source_ip), case.lines)


@dataclass(frozen=True)
class OrderCase:
    common_names: str
    target: str
    status: int
    body: bytes
    lines: list[tuple[int, str]]


ORDER_CASES = {
    "bad query and wrong address": OrderCase(
        "door-1@127.0.0.2", "/card_auth_req?uid=DEADBEEF", 400,
        b"Query deserialize error: missing field `card_uid`",
        [query_failed("/card_auth_req"), compared("127.0.0.2", "127.0.0.1"),
         invalid_identity("door-1@127.0.0.2", "127.0.0.1"),
         ERROR_IN_RESPONSE],
    ),
    "bad query and malformed CN": OrderCase(
        "door-1", "/card_auth_req?card_uid=A&card_uid=B", 400,
        b"Query deserialize error: duplicate field `card_uid`",
        [query_failed("/card_auth_req"), MALFORMED, ERROR_IN_RESPONSE],
    ),
    # Every argument is built before the failure is chosen: identification logs even here.
    "bad query and valid identity": OrderCase(
        "door-1@127.0.0.1", "/card_auth_req", 400,
        b"Query deserialize error: missing field `card_uid`",
        [query_failed("/card_auth_req"), compared("127.0.0.1", "127.0.0.1"), identified("door-1"),
         ERROR_IN_RESPONSE],
    ),
    "bad event query and wrong address": OrderCase(
        "door-1@127.0.0.2", "/event?time=1&event=256&card_uid=A", 400,
        b"Query deserialize error: number too large to fit in target type",
        [query_failed("/event"), compared("127.0.0.2", "127.0.0.1"),
         invalid_identity("door-1@127.0.0.2", "127.0.0.1"),
         ERROR_IN_RESPONSE],
    ),
    "good query and wrong address": OrderCase(
        "door-1@127.0.0.2", "/event?time=1&event=2&card_uid=A", 401, b"",
        [compared("127.0.0.2", "127.0.0.1"),
         invalid_identity("door-1@127.0.0.2", "127.0.0.1"), ERROR_IN_RESPONSE],
    ),
}


@pytest.mark.parametrize("case", ORDER_CASES.values(), ids=ORDER_CASES.keys())
def test_first_failing_argument_is_answered_after_all_are_built(
    served: Served, case: OrderCase
) -> None:
    client = served.client(case.common_names)
    mark = served.mark()

    response = client.get(case.target)

    assert (response.status, response.body) == (case.status, case.body)
    assert response.header("content-type") == TEXT_PLAIN
    assert_lines(lines_before_access(served, mark, response, "127.0.0.1"), case.lines)
