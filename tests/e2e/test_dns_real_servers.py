"""The real dnsagent in front of real DNS servers in the filtering resolver's place: dnsmasq, which answers
merged queries in the first one's letter case, and knotd, which sends a zone transfer as several messages."""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Agent, Resolver, wait_for  # noqa: E402

UPSTREAM = "127.0.0.2"
SLOW_UPSTREAM = "127.0.0.9"  # the stand-in resolver, behind dnsmasq
ZONE = "xfr.test"
ZONE_HOSTS = 419  # with its SOA, NS and the name server's address: 422 records, several messages from knotd


def dig(*args):
    result = subprocess.run(["dig", "+tries=1", "+time=3"] + list(args), capture_output=True, text=True, timeout=20)
    return result.stdout


def records(output):
    return [line for line in output.splitlines() if line.strip() and not line.startswith(";")]


def answers_udp(server):
    return "status: NOERROR" in dig("@" + server, "+time=1", "up.wild.test")


class SlowResolver(Resolver):
    name = "slowresolver"

    def arguments(self):
        return super().arguments() + ["--address", SLOW_UPSTREAM, "--no-tcp"]


class RealServersTestCase(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="e2e-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.workdir, ignore_errors=True)
        self.agent = Agent(self.workdir)
        self.addCleanup(self.agent.stop)
        self.agent.write_settings("[USER]\nTOKEN=1001\n")

    def run_server(self, command):
        log = open(os.path.join(self.workdir, os.path.basename(command[0]) + ".log"), "w")
        self.addCleanup(log.close)
        process = subprocess.Popen(command, stdout=log, stderr=log)

        def stop():
            process.terminate()
            process.wait(10)
        self.addCleanup(stop)
        return process

    def start_agent(self):
        self.agent.start()
        wait_for(lambda: "DNSSNIFFERTCP: CREATE" in self.agent.output(), what="TCP forwarder")

    def test_merged_queries_in_another_letter_case_are_both_answered(self):
        resolver = SlowResolver(self.workdir)
        resolver.control(delay_ms=1000)
        resolver.start()
        self.addCleanup(resolver.stop)
        self.run_server(["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                         "--no-poll", "--server=" + SLOW_UPSTREAM, "--cache-size=0", "--listen-address=" + UPSTREAM,
                         "--bind-interfaces", "--port=53", "--pid-file=", "--user=root"])
        wait_for(lambda: answers_udp(UPSTREAM), timeout=30, what="dnsmasq")
        self.start_agent()
        resolver.clear()

        # The second asks while the first is on its way: dnsmasq sends one query upstream and answers both.
        outputs = {}

        def ask(name):
            outputs[name] = dig("@127.0.0.1", name, "+noall", "+answer")
        first = threading.Thread(target=ask, args=("x1.wild.test",))
        first.start()
        time.sleep(0.1)
        ask("X1.WILD.TEST")
        first.join()
        self.assertEqual([q["name"].lower() for q in resolver.queries()], ["x1.wild.test"])
        for name, output in outputs.items():
            self.assertRegex(output, r"(?i)x1\.wild\.test\.\s+\d+\s+IN\s+A\s+192\.0\.2\.99", name)

    def start_knot(self):
        d = os.path.join(self.workdir, "knot")
        os.makedirs(d)
        with open(os.path.join(d, "knot.conf"), "w") as f:
            f.write("server:\n    listen: %s@53\n    rundir: %s\n"
                    "database:\n    storage: %s\n"
                    "acl:\n  - id: transfer\n    address: 127.0.0.0/8\n    action: transfer\n"
                    "template:\n  - id: default\n    storage: %s\n    file: \"%%s.zone\"\n    semantic-checks: off\n"
                    "zone:\n  - domain: %s\n    acl: transfer\n"
                    "log:\n  - target: stderr\n    any: error\n" % (UPSTREAM, d, d, d, ZONE))
        with open(os.path.join(d, ZONE + ".zone"), "w") as f:
            f.write("$ORIGIN %s.\n$TTL 3600\n@ SOA ns admin 7 3600 600 86400 300\n@ NS ns\nns A %s\n" % (ZONE, UPSTREAM))
            for i in range(ZONE_HOSTS):
                f.write('host%d TXT "record %d of the zone, with some text to fill the messages"\n' % (i, i))
        self.run_server(["knotd", "-c", os.path.join(d, "knot.conf")])
        wait_for(lambda: "status: NOERROR" in dig("@" + UPSTREAM, "+time=1", "SOA", ZONE), timeout=30, what="knotd")

    def test_zone_transfers_through_knotd_arrive_whole(self):
        self.start_knot()
        self.start_agent()
        for kind in ("axfr", "ixfr=6"):  # an IXFR from a version knotd has no history of: the whole zone
            with self.subTest(kind):
                direct = dig("@" + UPSTREAM, kind, ZONE)
                self.assertRegex(direct, r"XFR size: %d records \(messages [2-9]," % (ZONE_HOSTS + 4))  # SOA twice
                through = dig("@127.0.0.1", kind, ZONE)
                self.assertEqual(len(records(through)), len(records(direct)), "\n".join(through.splitlines()[-3:]))
                self.assertEqual(records(through), records(direct))
        # From the current version: its SOA alone, and the transfer is over with it.
        current = dig("@127.0.0.1", "ixfr=7", ZONE)
        self.assertEqual(len(records(current)), 1, current)
        self.assertIn("SOA", records(current)[0])


if __name__ == "__main__":
    unittest.main()
