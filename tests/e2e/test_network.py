"""Network status with the real dnsagent: the connected test client hears "STATUSCHECKNETWORK" with the code
of each change, from the interfaces of the sandbox and the stand-in cabinet on cloud.test.

The links made here (a veth pair, a tap device) live in the sandbox's own network namespace; both ends of the
pair stay in it, they get no address (IPv6 is turned off on them before they come up) and no route, and the
tests check that before they rely on them."""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import AgentTestCase, connect_control, wait_for  # noqa: E402

VETH, VETH_PEER, TAP = "dnsa-veth0", "dnsa-veth1", "dnsa-tap0"
NO_INTERNET, AVAILABLE, NO_CABINET = 1, 0, 2
TICK = 5  # seconds between the service's polls


def ip(*args):
    return subprocess.run(["ip"] + list(args), check=True, capture_output=True, text=True).stdout


def links():
    return {link["ifname"]: link["flags"] for link in json.loads(ip("-j", "link", "show"))}


def disable_ipv6(name):
    """No link-local address either: the link must carry nothing."""
    with open("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % name, "w") as f:
        f.write("1")


def add_veth_pair():
    ip("link", "add", VETH, "type", "veth", "peer", "name", VETH_PEER)
    for name in (VETH, VETH_PEER):
        disable_ipv6(name)
        ip("link", "set", name, "up")
    wait_for(lambda: "LOWER_UP" in links()[VETH], what="the veth pair's carrier")


def add_tap_without_carrier():
    ip("tuntap", "add", "dev", TAP, "mode", "tap")
    disable_ipv6(TAP)
    ip("link", "set", TAP, "up")
    flags = links()[TAP]
    if "UP" not in flags or "NO-CARRIER" not in flags:
        raise AssertionError("the tap device is not up without a carrier: %s" % flags)


def remove_links():
    for name in (VETH, TAP):
        if name in links():
            ip("link", "del", name)


class NetworkStatus(AgentTestCase):
    web_api = True

    def setUp(self):
        super().setUp()
        remove_links()

    def tearDown(self):
        super().tearDown()
        remove_links()

    def assertNothingLeavesLoopback(self):
        addresses = json.loads(ip("-j", "addr", "show"))
        self.assertEqual({a["ifname"] for a in addresses if a.get("addr_info")}, {"lo"})
        routes = json.loads(ip("-j", "route", "show", "table", "all")) + json.loads(ip("-j", "-6", "route", "show",
                                                                                      "table", "all"))
        self.assertEqual({r["dev"] for r in routes}, {"lo"}, routes)

    def start(self):
        self.agent.start()
        client = connect_control()
        self.addCleanup(client.close)
        return client

    def statuses(self, client):
        return [int(m.split("|")[1]) for m in client.messages if m and m.startswith("STATUSCHECKNETWORK|")]

    def wait_status(self, client, code, timeout=3 * TICK):
        """Waits until the latest status the client heard is code."""
        def heard():
            client.read(0.2)
            seen = self.statuses(client)
            return seen and seen[-1] == code
        wait_for(heard, timeout=timeout, what="STATUSCHECKNETWORK|%d" % code)

    def cabinet(self):
        return self.webapi.state().get("cabinet", {"requests": 0, "open": 0, "open_max": 0})

    def test_only_loopback_reports_no_internet(self):
        self.assertEqual(set(links()), {"lo"})
        client = self.start()
        self.wait_status(client, NO_INTERNET)
        self.assertEqual(self.statuses(client), [NO_INTERNET])
        self.assertEqual(self.cabinet()["requests"], 0)

    def test_tap_without_carrier_does_not_count_a_veth_pair_does(self):
        add_tap_without_carrier()
        self.assertNothingLeavesLoopback()
        client = self.start()
        # Had the tap counted, the cabinet would have answered and nothing would be sent (the state starts at 0).
        self.wait_status(client, NO_INTERNET)
        add_veth_pair()
        self.assertNothingLeavesLoopback()
        self.wait_status(client, AVAILABLE)
        self.assertEqual(self.statuses(client), [NO_INTERNET, AVAILABLE])
        self.assertGreaterEqual(self.cabinet()["requests"], 1)

    def test_cabinet_failing_reports_no_cabinet_until_it_answers(self):
        add_veth_pair()
        self.assertNothingLeavesLoopback()
        self.webapi.configure(cabinet={"status": 503})
        client = self.start()
        self.wait_status(client, NO_CABINET)
        self.webapi.configure(cabinet={"status": 200})
        self.wait_status(client, AVAILABLE)
        # A cabinet that takes the request and never answers: each probe ends at its time limit, as an error,
        # and the next one starts only then.
        self.webapi.configure(cabinet={"hang": True})
        self.wait_status(client, NO_CABINET, timeout=4 * TICK)
        wait_for(lambda: self.cabinet()["requests"] >= 2, timeout=4 * TICK, what="a second probe")
        self.assertEqual(self.cabinet()["open_max"], 1)
        self.assertEqual(self.statuses(client), [NO_CABINET, AVAILABLE, NO_CABINET])
        self.assertIsNone(self.agent.process.poll())


if __name__ == "__main__":
    unittest.main()
