"""DNS over TCP through the real dnsagent to the stand-in filtering resolver."""
import os
import resource
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import (LOCAL_NAME_SERVER_LINE, AgentTestCase, connect_control, dig_short, make_query,  # noqa: E402
                     tcp_port_taken, upstream_tcp_connections, wait_for, wait_resolv_conf)

NOBODY = 65534


def framed(message):
    return struct.pack("!H", len(message)) + message


def encoded(name):
    return b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))


class Client:
    """A DNS-over-TCP client connection to the service, reading replies by their length prefix."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", 53), timeout=5)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def reply(self):
        while True:
            if len(self.buf) >= 2:
                length = struct.unpack("!H", self.buf[:2])[0]
                if len(self.buf) >= 2 + length:
                    message, self.buf = self.buf[2:2 + length], self.buf[2 + length:]
                    return message
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buf += data

    def close(self):
        self.sock.close()


def service_connections(state="established"):
    """The service's side of the TCP connections to 127.0.0.1:53."""
    out = subprocess.run(["ss", "-Htn", "state", state, "src", "127.0.0.1:53"], capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if line.strip()]


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


class IdleFlood:
    """Idle connections to 127.0.0.1:53 held by an unprivileged user: a child of this test that drops root's
    rights before it connects (no file of the checkout runs as that user)."""

    def __init__(self, count):
        ready_r, ready_w = os.pipe()
        self.hold_r, self.hold_w = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            status = 1
            try:
                os.close(ready_r)
                os.close(self.hold_w)
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)
                _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
                resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
                sockets = []
                try:
                    for _ in range(count):
                        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                        sockets.append(s)
                        s.settimeout(5)
                        s.connect(("127.0.0.1", 53))  # done by the system's backlog, accepted or not
                except OSError:
                    sockets.pop()  # a service that no longer accepts: its backlog is full
                os.write(ready_w, b"%d %d" % (os.getuid(), len(sockets)))
                os.read(self.hold_r, 1)  # until the test lets go
                status = 0
            finally:
                os._exit(status)
        os.close(ready_w)
        os.close(self.hold_r)
        self.uid, self.connected = (int(v) for v in os.read(ready_r, 100).split())
        os.close(ready_r)

    def stop(self):
        os.close(self.hold_w)
        os.waitpid(self.pid, 0)


class DnsOverTcp(AgentTestCase):
    def start_agent(self, token=1001):
        self.agent.write_settings("[USER]\nTOKEN=%d\n" % token)
        self.agent.start()
        wait_for(lambda: "DNSSNIFFERTCP: CREATE" in self.agent.output(), what="TCP forwarder")

    def tcp_queries(self, name=None):
        return [q for q in self.resolver.queries()
                if q.get("proto") == "tcp" and (name is None or q.get("name") == name)]

    def test_dig_gets_the_answer_and_the_resolver_the_tag(self):
        self.start_agent(token=4294967295)
        self.assertEqual(dig_short("www.example.test", "+tcp"), ["192.0.2.10"])
        self.assertEqual(dig_short("blocked.example.test", "+tcp"), ["127.0.0.3"])
        seen = self.tcp_queries()
        self.assertEqual([q["name"] for q in seen], ["www.example.test", "blocked.example.test"])
        for q in seen:
            self.assertNotIn("error", q)  # the length prefix covers the tagged message exactly
            self.assertTrue(q["tag_ok"])
            self.assertEqual(q["token"], 4294967295)
            self.assertEqual(q["arcount"], 2)  # dig's OPT record, then the tag

    def test_kdig_asks_several_names_on_one_connection(self):
        self.start_agent()
        names = ["www.example.test", "mail.example.test", "blocked.example.test", "x.wild.test"]
        result = subprocess.run(["kdig", "@127.0.0.1", "+tcp", "+keepopen", "+short", "+timeout=3", "+retry=0"]
                                + names, capture_output=True, text=True, timeout=20)
        self.assertEqual(result.stdout.split(), ["192.0.2.10", "192.0.2.11", "127.0.0.3", "192.0.2.99"])
        self.assertEqual(sorted(q["name"] for q in self.tcp_queries()), sorted(names))

    def test_pipelined_split_and_joined_queries(self):
        self.start_agent()
        client = Client()
        names = ["www.example.test", "mail.example.test", "cloud.test", "a.wild.test"]
        queries = [framed(make_query(0x100 + i, n)) for i, n in enumerate(names)]
        # Three queries in one write, the fourth in pieces: first a lone length byte, then the rest.
        client.send(queries[0] + queries[1] + queries[2] + queries[3][:1])
        time.sleep(0.05)  # pacing only, so that the pieces arrive in separate reads
        client.send(queries[3][1:9])
        time.sleep(0.05)
        client.send(queries[3][9:])
        replies = {}
        for _ in names:
            reply = client.reply()
            replies[struct.unpack("!H", reply[:2])[0]] = reply
        for i, name in enumerate(names):
            self.assertIn(encoded(name), replies[0x100 + i])
        # A length shorter than a DNS header: the connection is dropped, other clients are served on.
        client.send(struct.pack("!H", 5) + b"abcde")
        self.assertIsNone(client.reply())
        client.close()
        self.assertEqual(dig_short("www.example.test", "+tcp"), ["192.0.2.10"])

    def test_clients_with_the_same_id_get_their_own_answers(self):
        self.resolver.control(delay_ms=300)  # both queries are out at the resolver at the same time
        self.start_agent()
        first, second = Client(), Client()
        first.send(framed(make_query(0x1234, "www.example.test")))
        second.send(framed(make_query(0x1234, "mail.example.test")))
        one, two = first.reply(), second.reply()
        self.assertEqual(one[:2], b"\x12\x34")
        self.assertEqual(two[:2], b"\x12\x34")
        self.assertIn(encoded("www.example.test"), one)
        self.assertIn(encoded("mail.example.test"), two)
        upstream = self.tcp_queries()
        self.assertEqual(len({q["conn"] for q in upstream}), 1)  # one shared connection to the resolver
        self.assertEqual(len({q["id"] for q in upstream}), 2)  # each query under an ID of its own
        first.close()
        second.close()

    def test_reply_for_a_closed_client_goes_nowhere(self):
        self.resolver.control(delay_ms=500)
        self.start_agent()
        gone = Client()
        gone.send(framed(make_query(7, "www.example.test")))
        wait_for(lambda: self.tcp_queries("www.example.test"), what="query at the resolver")
        gone.close()
        # A newcomer with the same ID, connected while the first reply is still on its way.
        newcomer = Client()
        newcomer.send(framed(make_query(7, "mail.example.test")))
        self.assertIn(encoded("mail.example.test"), newcomer.reply())
        newcomer.send(framed(make_query(8, "cloud.test")))
        self.assertIn(encoded("cloud.test"), newcomer.reply())
        newcomer.close()
        self.assertIsNone(self.agent.process.poll())

    def test_resolver_closing_its_idle_connection_loses_no_later_query(self):
        self.start_agent()
        self.assertEqual(dig_short("www.example.test", "+tcp"), ["192.0.2.10"])
        self.resolver.control(tcp_idle_close_ms=300)
        # The resolver closes the idle connection, and the service has seen it close.
        wait_for(lambda: not upstream_tcp_connections(), what="idle connection closed")
        self.assertEqual(dig_short("mail.example.test", "+tcp"), ["192.0.2.11"])
        wait_for(lambda: not upstream_tcp_connections(), what="idle connection closed again")
        self.assertEqual(dig_short("cloud.test", "+tcp"), ["127.0.0.4"])
        conns = [self.tcp_queries(n)[0]["conn"] for n in ("www.example.test", "mail.example.test", "cloud.test")]
        self.assertEqual(len(set(conns)), 3)

    def test_half_closed_client_gets_its_answers_then_the_close(self):
        self.resolver.control(delay_ms=300)  # the service sees the end of the stream before the answers
        self.start_agent()
        client = Client()
        client.send(framed(make_query(0x501, "www.example.test")) + framed(make_query(0x502, "mail.example.test")))
        client.sock.shutdown(socket.SHUT_WR)
        replies = [client.reply(), client.reply()]
        self.assertEqual(sorted(r[:2] for r in replies), [b"\x05\x01", b"\x05\x02"])
        self.assertIsNone(client.reply())  # then closed
        client.close()

    def test_descriptor_limit_is_raised_at_start(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        low = min(hard, 300)
        resource.setrlimit(resource.RLIMIT_NOFILE, (low, hard))
        try:
            self.start_agent()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        self.assertEqual(resource.prlimit(self.agent.process.pid, resource.RLIMIT_NOFILE), (hard, hard))
        if low < hard:
            self.assertIn("MAIN: Descriptor limit raised from %d to %d" % (low, hard), self.agent.output())

    def test_idle_flood_from_a_user_neither_stops_tcp_nor_starves_the_service(self):
        self.start_agent()
        pid = self.agent.process.pid
        # Room for the bound on connections and what the other components need, not for the whole flood.
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (512, 512))
        flood = IdleFlood(700)
        try:
            self.assertEqual((flood.uid, flood.connected), (NOBODY, 700))
            wait_for(lambda: 0 < len(service_connections()) <= 256, what="connections within the bound")
            self.assertEqual(dig_short("www.example.test", "+tcp"), ["192.0.2.10"])
            self.assertLess(open_descriptors(pid), 400)
            # The service still takes a control connection and rewrites a file.
            control = connect_control()
            self.addCleanup(control.close)
            control.send("LOGIN")
            wait_resolv_conf(LOCAL_NAME_SERVER_LINE)
            # Idle connections are closed after about 10 s.
            wait_for(lambda: not service_connections(), timeout=40, interval=0.5, what="idle connections closed")
            self.assertEqual(dig_short("mail.example.test", "+tcp"), ["192.0.2.11"])
        finally:
            flood.stop()
        self.assertIsNone(self.agent.process.poll())

    def test_client_that_pipelines_and_never_reads_does_not_stop_others(self):
        self.start_agent()
        pid = self.agent.process.pid
        rss_before = rss_kb(pid)
        stop = threading.Event()
        sent = [0]

        def flood():
            s = socket.create_connection(("127.0.0.1", 53))
            s.setblocking(False)
            burst = b"".join(framed(make_query(i, "q%d.wild.test" % i)) for i in range(1000))
            while not stop.is_set():
                try:
                    sent[0] += s.send(burst)
                except BlockingIOError:
                    time.sleep(0.01)
                except OSError:
                    break  # closed by the service at last
            s.close()

        thread = threading.Thread(target=flood)
        thread.start()
        try:
            wait_for(lambda: sent[0] > 200000, timeout=30, what="the flood under way")
            self.assertEqual(dig_short("www.example.test", "+tcp"), ["192.0.2.10"])
        finally:
            stop.set()
            thread.join()
        self.assertEqual(dig_short("mail.example.test", "+tcp"), ["192.0.2.11"])
        self.assertLess(rss_kb(pid), rss_before + 64 * 1024)

    def test_port_taken_for_tcp(self):
        with tcp_port_taken(53):
            self.agent.start()
            wait_for(lambda: "HTTPSNIFFER" in self.agent.output(), what="start finished")
            out = self.agent.output()
            self.assertIn("DNSSNIFFERTCP: DNS (TCP) server is not started", out)
            self.assertNotIn("DNSSNIFFERTCP: CREATE", out)
            self.assertEqual(dig_short("www.example.test"), ["192.0.2.10"])  # UDP serves on

    def test_create_lines_follow_the_creation_order(self):
        self.start_agent()
        wait_for(lambda: "HTTPSNIFFER: CREATE" in self.agent.output(), what="relay")
        lines = [line for line in self.agent.output().splitlines() if line.endswith("CREATE")]
        positions = [next(i for i, line in enumerate(lines) if category in line)
                     for category in ("DNSSNIFFERUDP", "DNSSNIFFERTCP", "HTTPSNIFFER")]
        self.assertEqual(positions, sorted(positions))


if __name__ == "__main__":
    unittest.main()
