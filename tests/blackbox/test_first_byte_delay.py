"""A DCU whose first bytes come late, as they do when the link loses the first data segment and
TCP resends it (after about 3 s on a link with a 1 s round trip), is still served."""

from __future__ import annotations

import pytest

from delay_relay import DelayRelay
from https_client import DcuClient, Served

# Longer than one resend of a lost segment on a slow link would take, well under the service's
# first-byte limit.
FIRST_BYTES_DELAY = 3.5


@pytest.mark.parametrize("http2", [False, True], ids=["HTTP/1.1", "HTTP/2"])
def test_heartbeat_whose_first_bytes_are_held_back_is_served(served: Served, http2: bool) -> None:
    direct = served.client("door-1@127.0.0.1")
    with DelayRelay(served.port, FIRST_BYTES_DELAY) as relay:
        client = DcuClient(relay.port, direct.ca_file, direct.identity, direct.source_ip)
        response = client.get("/heartbeat", http2=http2)
    assert response.status == 200, response
    assert response.version == ("HTTP/2" if http2 else "HTTP/1.1")
