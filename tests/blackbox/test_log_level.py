"""[log] level sets the log threshold: at info a heartbeat writes its access line alone, and the
changes of a DCU (UP at info, DOWN at error) stay. Without the setting every line is written, as
the other modules' tests show line by line."""

from __future__ import annotations

from config_file import Dcu
from https_client import Served, access_line_pattern, wait_serving
from service_runner import Workspace
from syslog_collector import PRI_DEBUG, PRI_INFO


def test_info_keeps_access_and_state_lines_and_drops_debug(ws: Workspace) -> None:
    # The first scan, 30 s after the start, finds door-1 silent for longer than 1 s.
    ws.write_config(log_threshold="info", heartbeat_timeout=1, dcus=[Dcu("door-1")])
    service = ws.start_ready()
    wait_serving(ws, service)
    served = Served(ws, service)
    client = served.client()

    mark = served.mark()
    first = client.get("/heartbeat")
    second = client.get("/heartbeat")
    assert first.status == second.status == 200
    for response in (first, second):
        served.wait_since(mark, access_line_pattern("127.0.0.1", response.client_port))
    own = [(line.pri, line.message) for line in served.since(mark)]
    assert [pri for pri, _ in own] == [PRI_INFO] * 3, own
    assert own[0] == (PRI_INFO, "DCU door-1 is UP")

    ws.log.wait_for(r"^ACU door-1 is DOWN$", timeout=45)
    assert [line for line in ws.log.lines() if line.pri == PRI_DEBUG] == []
