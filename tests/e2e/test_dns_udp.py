"""DNS over UDP through the real dnsagent to the stand-in filtering resolver."""
import os
import socket
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import AgentTestCase, dig, dig_short, make_query, wait_for  # noqa: E402


class DnsOverUdp(AgentTestCase):
    def test_answer_comes_back_and_resolver_saw_the_stored_token(self):
        self.agent.write_settings("[USER]\nTOKEN=4294967295\n")
        self.agent.start()
        self.assertEqual(dig_short("www.example.test"), ["192.0.2.10"])
        seen = [q for q in self.resolver.queries() if q.get("name") == "www.example.test"]
        self.assertEqual(len(seen), 1)
        self.assertEqual(seen[0]["token"], 4294967295)
        self.assertTrue(seen[0]["tag_ok"])

    def test_blocked_name_gets_the_block_page_address(self):
        self.agent.write_settings("[USER]\nTOKEN=1001\n")
        self.agent.start()
        self.assertEqual(dig_short("blocked.example.test"), ["127.0.0.3"])

    def test_tag_record_follows_the_opt_record(self):
        self.agent.start()
        dig("+bufsize=1232", "mail.example.test")
        seen = wait_for(lambda: [q for q in self.resolver.queries() if q.get("name") == "mail.example.test"])
        self.assertEqual(seen[0]["arcount"], 2)
        self.assertEqual(seen[0]["token"], 0)  # nothing registered yet
        self.assertTrue(seen[0]["tag_ok"])

    def test_new_token_in_settings_tags_the_next_query(self):
        self.agent.write_settings("[USER]\nTOKEN=5\n")
        self.agent.start()
        dig_short("www.example.test")
        # An administrator edits the file in place, as an editor does.
        with open(self.agent.settings_path, "r+") as f:
            f.truncate(0)
            f.write("[USER]\nTOKEN=6\n")
        dig_short("mail.example.test")
        tokens = {q["name"]: q["token"] for q in self.resolver.queries() if q.get("name")}
        self.assertEqual(tokens, {"www.example.test": 5, "mail.example.test": 6})

    def test_clients_with_the_same_id_are_all_answered(self):
        self.agent.start()
        names = ["www.example.test", "mail.example.test", "cloud.test", "a.wild.test"]
        replies = {}

        def ask(name):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.%d" % (10 + names.index(name)), 0))
            s.settimeout(3)
            s.sendto(make_query(0x2222, name), ("127.0.0.1", 53))
            replies[name] = s.recv(4096)
            s.close()

        threads = [threading.Thread(target=ask, args=(n,)) for n in names]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for name, data in replies.items():
            self.assertEqual(data[:2], b"\x22\x22")
            self.assertIn(b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")), data)
        self.assertEqual(len(replies), len(names))

    def test_resolver_started_late_is_reached(self):
        self.resolver.stop()
        self.agent.start()
        self.assertEqual(dig_short("www.example.test"), [])
        self.resolver.start()
        wait_for(lambda: dig_short("www.example.test") == ["192.0.2.10"], timeout=15, interval=0.5,
                 what="answer after the resolver came up")

    def test_start_logs_create(self):
        self.agent.start()
        out = self.agent.output()
        self.assertIn("CREATE", out)
        self.assertIn("DNSSNIFFERUDP", out)


if __name__ == "__main__":
    unittest.main()
