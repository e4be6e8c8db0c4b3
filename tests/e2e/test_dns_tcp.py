"""DNS over TCP through the real dnsagent to the stand-in filtering resolver."""
import os
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import (AgentTestCase, dig_short, make_query, tcp_port_taken, upstream_tcp_connections,  # noqa: E402
                     wait_for)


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
