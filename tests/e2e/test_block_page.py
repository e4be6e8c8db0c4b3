"""The block-page relay of the real dnsagent on 127.0.0.1:13107, against the stand-in block-page server."""
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import AgentTestCase, BlockPage, curl, tcp_port_taken, wait_for  # noqa: E402

TOKEN = 4294967295
SECOND_SERVER = "127.0.0.6"
UNREACHABLE_SERVER = "127.0.0.7"  # a block-page server address of the build's list where nothing listens


def relay_url(hostname="blocked.example.test", url="http://blocked.example.test/page", blockpage="127.0.0.3"):
    query = "hostname=%s&url=%s" % (hostname, url)
    if blockpage is not None:
        query += "&blockpage=" + blockpage
    return "http://127.0.0.1:13107/?" + query


def body(text):
    return text.split("\r\n\r\n", 1)[1] if "\r\n\r\n" in text else ""


class RawBrowser:
    """A browser connection that sends bytes exactly as given and reads answers framed by Content-Length."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", 13107), timeout=10)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def answer(self):
        """(status, body) of the next answer, or None when the relay closed the connection first."""
        while b"\r\n\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buf += data
        head, rest = self.buf.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(rest) < length:
            data = self.sock.recv(65536)
            if not data:
                break
            rest += data
        self.buf = rest[length:]
        return int(head.split(b" ")[1]), rest[:length].decode("utf-8", "replace")

    def closed(self):
        try:
            return self.sock.recv(65536) == b""
        except OSError:
            return True

    def close(self):
        self.sock.close()


class BlockPageRelay(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.blockpage = BlockPage(self.workdir, ("127.0.0.3", SECOND_SERVER))
        self.blockpage.start()
        self.agent.write_settings("[USER]\nTOKEN=%d\n" % TOKEN)
        self.agent.start()
        wait_for(lambda: "HTTPSNIFFER: CREATE" in self.agent.output(), what="relay")

    def tearDown(self):
        self.blockpage.stop()
        super().tearDown()

    def assert_served(self, hostname="next.example.test"):
        status, text = curl(relay_url(hostname=hostname))
        self.assertEqual(status, 200)
        self.assertIn('<p id="hostname">%s</p>' % hostname, text)

    def test_curl_gets_the_page_with_the_stored_token(self):
        status, text = curl(relay_url())
        self.assertEqual(status, 200)
        page = body(text)
        self.assertIn('<p id="hostname">blocked.example.test</p>', page)
        self.assertIn('<p id="token">%d</p>' % TOKEN, page)
        self.assertIn('<p id="url">http://blocked.example.test/page</p>', page)
        self.assertTrue(page.rstrip().endswith("</html>"))
        [request] = self.blockpage.requests()
        self.assertEqual(request["target"], "http://127.0.0.3/blocked?hostname=blocked.example.test&token=%d"
                                            "&url=http://blocked.example.test/page" % TOKEN)
        self.assertEqual(request["headers"]["host"], "127.0.0.3:80")
        self.assertEqual(request["version"], "HTTP/1.1")

    def test_two_browsers_at_once_each_get_their_own_page(self):
        self.blockpage.control(delay_ms=300)
        results = {}

        def browse(hostname):
            results[hostname] = curl(relay_url(hostname=hostname))

        threads = [threading.Thread(target=browse, args=(h,)) for h in ("one.example.test", "two.example.test")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for hostname, other in (("one.example.test", "two.example.test"), ("two.example.test", "one.example.test")):
            status, text = results[hostname]
            self.assertEqual(status, 200)
            self.assertIn('<p id="hostname">%s</p>' % hostname, text)
            self.assertNotIn(other, text)

    def test_unreachable_block_page_server_gets_502_and_the_next_is_served(self):
        for blockpage in (UNREACHABLE_SERVER, "blockpage.example.test", None):
            status, text = curl(relay_url(blockpage=blockpage))
            self.assertEqual(status, 502, blockpage)
            self.assertIn("502 Bad Gateway", text)
        self.assert_served()

    def test_token_goes_to_no_server_but_the_block_page_servers(self):
        # Any web page can send a browser here; the address in the link must not receive the token.
        for blockpage in ("127.0.0.9", "127.0.0.1", "10.1.2.3", "::1"):
            status, text = curl(relay_url(blockpage=blockpage))
            self.assertEqual(status, 403, blockpage)
            self.assertIn("403 Forbidden", text)
        self.assertEqual(self.blockpage.requests(), [])
        self.assert_served()

    def test_another_address_reconnects_and_the_same_one_reuses(self):
        for server in ("127.0.0.3", "127.0.0.3", SECOND_SERVER, "127.0.0.3"):
            status, _ = curl(relay_url(blockpage=server))
            self.assertEqual(status, 200)
        r = self.blockpage.requests()
        self.assertEqual([x["server"] for x in r], ["127.0.0.3", "127.0.0.3", SECOND_SERVER, "127.0.0.3"])
        self.assertEqual(r[0]["conn"], r[1]["conn"])
        self.assertEqual(len({r[1]["conn"], r[2]["conn"], r[3]["conn"]}), 3)
        self.assertEqual(r[2]["headers"]["host"], SECOND_SERVER + ":80")

    def test_server_closing_after_every_answer_is_reconnected(self):
        self.blockpage.control(close_after_answer=True)
        self.assert_served("first.example.test")
        self.assert_served("second.example.test")
        r = self.blockpage.requests()
        self.assertNotEqual(r[0]["conn"], r[1]["conn"])

    def test_page_icon_gets_404_and_does_not_hold_the_queue(self):
        status, text = curl("http://127.0.0.1:13107/favicon.ico")
        self.assertEqual(status, 404)
        self.assertIn("404 Not Found", text)
        self.assert_served()
        self.assertEqual([x["path"] for x in self.blockpage.requests()], ["/blocked"])

    def test_crafted_link_cannot_smuggle_a_request(self):
        attempts = [
            b"GET /?hostname=h&blockpage=127.0.0.3&url=x\r\nGET /steal HTTP/1.1\r\nHost: 127.0.0.1:13107\r\n\r\n",
            b"GET /?hostname=h&url=x /steal&blockpage=127.0.0.3 HTTP/1.1\r\nHost: 127.0.0.1:13107\r\n\r\n",
            b"GET /?hostname=h\tX&url=x&blockpage=127.0.0.3 HTTP/1.1\r\nHost: 127.0.0.1:13107\r\n\r\n",
        ]
        for attempt in attempts:
            browser = RawBrowser()
            browser.send(attempt)
            self.assertEqual(browser.answer()[0], 400, attempt)
            self.assertTrue(browser.closed())
            browser.close()
        self.assertEqual(self.blockpage.requests(), [])
        self.assert_served()

    def test_request_in_pieces_and_two_on_one_connection(self):
        browser = RawBrowser()
        request = ("GET /?hostname=%s&url=u&blockpage=127.0.0.3 HTTP/1.1\r\nHost: 127.0.0.1:13107\r\n"
                   "Accept: text/html\r\n\r\n")
        first = request % "first.example.test"
        browser.send(first[:20].encode())
        time.sleep(0.05)  # pacing only, so that the pieces arrive in separate reads
        browser.send(first[20:-3].encode())
        time.sleep(0.05)
        browser.send((first[-3:] + request % "second.example.test").encode())
        for hostname in ("first.example.test", "second.example.test"):
            status, page = browser.answer()
            self.assertEqual(status, 200)
            self.assertIn('<p id="hostname">%s</p>' % hostname, page)
        browser.close()
        r = self.blockpage.requests()
        self.assertEqual([x["query"]["hostname"] for x in r], ["first.example.test", "second.example.test"])
        self.assertEqual(r[0]["headers"]["accept"], "text/html")

    def test_server_that_never_answers_holds_the_queue_for_its_time_limit_once(self):
        # Takes every connection and reads, never answers; it counts the connections the relay made.
        silent = socket.socket()
        silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        silent.bind((UNREACHABLE_SERVER, 80))
        silent.listen(16)
        accepted = []
        threading.Thread(target=lambda: [accepted.append(silent.accept()) for _ in iter(int, 1)], daemon=True).start()
        self.addCleanup(lambda: [c.close() for c, _ in accepted] + [silent.close()])
        stalled = [RawBrowser() for _ in range(5)]
        for i, browser in enumerate(stalled):
            self.addCleanup(browser.close)
            browser.send(("GET /?hostname=s%d.example.test&url=u&blockpage=%s HTTP/1.1\r\nHost: 127.0.0.1:13107\r\n\r\n"
                          % (i, UNREACHABLE_SERVER)).encode())
        wait_for(lambda: accepted, what="the first request at the silent server")
        started = time.monotonic()
        status, text = curl(relay_url(hostname="healthy.example.test"), "--max-time", "60", timeout=70)
        waited = time.monotonic() - started
        print("a healthy page behind five requests for a silent server: %.1f s" % waited, file=sys.stderr)
        self.assertEqual(status, 200)
        self.assertIn('<p id="hostname">healthy.example.test</p>', text)
        self.assertEqual([b.answer()[0] for b in stalled], [504] * 5)
        self.assertEqual(len(accepted), 1)  # the four behind the first were not sent
        self.assertLess(waited, 15)  # once the time limit, not five times

    def test_server_faults_are_cut_short_and_free_the_queue(self):
        # Closes after half the page: the half is forwarded at once.
        self.blockpage.control(close_early=True)
        status, text = curl(relay_url(hostname="early.example.test"))
        self.assertEqual(status, 200)
        self.assertNotIn("</html>", text)
        self.assertIn("<!DOCTYPE html>", text)
        # A page without "</html>": forwarded as it came once the time limit is over.
        self.blockpage.control(no_html_end=True)
        status, text = curl(relay_url(hostname="endless.example.test"))
        self.assertEqual(status, 200)
        self.assertIn('<p id="hostname">endless.example.test</p>', text)
        self.assertNotIn("</html>", text)
        # No answer at all within the limit.
        self.blockpage.control(delay_ms=8000)
        status, text = curl(relay_url(hostname="stalled.example.test"))
        self.assertEqual(status, 504)
        self.blockpage.control()
        self.assert_served()


class BlockPageRelayPortTaken(AgentTestCase):
    def test_port_taken(self):
        with tcp_port_taken(13107):
            self.agent.start()
            wait_for(lambda: "HTTPSNIFFER" in self.agent.output(), what="relay")
            out = self.agent.output()
            self.assertIn("HTTPSNIFFER: HTTP (TCP) server is not started", out)
            self.assertNotIn("HTTPSNIFFER: CREATE", out)


if __name__ == "__main__":
    unittest.main()
