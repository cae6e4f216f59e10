"""DCUs whose certificates an intermediate CA under the root issued, sent with the intermediate's
certificate above their own: a revoked intermediate refuses every DCU below it, at start and on
open connections at a reload, and the intermediate's own list beside its certificate in
ca/crl.pem revokes one of its DCUs while its sibling is served. The root's DCUs are served
throughout."""

from __future__ import annotations

import re
import signal

import pytest

from config_file import Dcu
from https_client import DcuClient, Identity, Served, handshake_refused, wait_serving
from pki import IntermediateAuthority, revocation_list_pem
from service_runner import Workspace

DCUS = [Dcu("door-1"), Dcu("door-2"), Dcu("door-3")]


@pytest.fixture(scope="module")
def intermediate(pki) -> IntermediateAuthority:
    return IntermediateAuthority(pki.ca, "ostiar test doors CA")


class Site:
    """The workspace's service with door-1 and door-2 below the intermediate and door-3 of the
    root."""

    def __init__(self, ws: Workspace, intermediate: IntermediateAuthority) -> None:
        self.ws = ws
        self.intermediate = intermediate
        self.issued = {name: intermediate.issue_dcu(name) for name in ("door-1", "door-2")}
        self.issued["door-3"] = ws.pki.dcu("door-3")
        self.ca_file = ws.work_dir / "ca" / "ca.crt"

    def write_lists(self, root_revokes: list, intermediate_revokes: list | None = None) -> None:
        """ca/crl.pem: the root's list, then, if given, the intermediate's certificate and list."""
        text = revocation_list_pem(self.ws.pki.ca, root_revokes)
        if intermediate_revokes is not None:
            text += self.intermediate.cert_pem
            text += revocation_list_pem(self.intermediate, intermediate_revokes)
        (self.ws.work_dir / "ca" / "crl.pem").write_bytes(text)

    def start(self) -> Served:
        self.ws.write_config(reload_on_sighup=True, dcus=DCUS)
        service = self.ws.start_ready()
        wait_serving(self.ws, service)
        return Served(self.ws, service)

    def client(self, name: str) -> DcuClient:
        directory = self.ws.root / "clients"
        if name == "door-3":
            cert, key = self.issued[name].write(directory, name)
        else:
            cert, key = self.intermediate.write_chain(self.issued[name], directory, name)
        return DcuClient(self.ws.port, self.ca_file, Identity(cert, key))


@pytest.fixture
def site(ws: Workspace, intermediate: IntermediateAuthority) -> Site:
    return Site(ws, intermediate)


def _served(client: DcuClient) -> bool:
    return client.get("/heartbeat").status == 200


def test_a_revoked_intermediate_refuses_its_dcus_from_the_start(site: Site) -> None:
    site.write_lists([site.intermediate.cert])
    served = site.start()

    assert handshake_refused(site.ws.port, site.client("door-1").context(["http/1.1"]))
    assert handshake_refused(site.ws.port, site.client("door-2").context(["h2"]))
    assert _served(site.client("door-3"))
    assert served.service.is_running()


def test_a_reload_that_revokes_the_intermediate_closes_its_dcus_connections(site: Site) -> None:
    site.write_lists([])
    served = site.start()
    below = site.client("door-1")
    of_root = site.client("door-3")
    # Without a list of the intermediate its DCUs are checked through their chain only.
    assert _served(site.client("door-2"))

    with below.http2() as on_below, of_root.http1() as on_root:
        assert on_below.request("GET", "/heartbeat").status == 200
        assert on_root.request("GET", "/heartbeat").status == 200
        mark = served.mark()

        site.write_lists([site.intermediate.cert])
        served.service.send(signal.SIGHUP)

        served.wait_since(
            mark,
            rf"^Connection from 127\.0\.0\.1:{on_below.client_port} closed: its certificate "
            + re.escape("door-1@127.0.0.1")
            + " is issued by a CA that the reloaded revocation list revokes$",
        )
        assert on_root.request("GET", "/heartbeat").status == 200, "door-3 lost its connection"

    assert handshake_refused(site.ws.port, below.context(["h2"]))
    assert handshake_refused(site.ws.port, site.client("door-2").context(["http/1.1"]))
    assert _served(of_root)


def test_the_intermediates_own_list_revokes_one_dcu_and_serves_its_sibling(site: Site) -> None:
    site.write_lists([], intermediate_revokes=[site.issued["door-1"].cert])
    served = site.start()

    assert handshake_refused(site.ws.port, site.client("door-1").context(["http/1.1"]))
    assert _served(site.client("door-2"))
    assert site.client("door-2").get("/heartbeat", http2=True).status == 200
    assert _served(site.client("door-3"))
    assert served.service.is_running()
