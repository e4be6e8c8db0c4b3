"""The block page's certificate with the real dnsagent: fetched from the stand-in web API on cloud.test into
the sandbox's private certificate directory under the service's own name, linked by a rehash of the directory,
put back whenever it is removed or changed, and asked for every 10 s while the web API fails."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import AgentTestCase, wait_for  # noqa: E402

CERT_DIR = "/etc/ssl/certs"
SERVED_NAME = "dnsagent%20block%20page.crt"
INSTALLED = os.path.join(CERT_DIR, "dnsagent-block-page.pem")
SERVED_URL = "https://cloud.test/certificates/" + SERVED_NAME


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


class Certificate(AgentTestCase):
    web_api = True

    def setUp(self):
        super().setUp()
        if not os.path.samefile(CERT_DIR, os.path.join(os.environ["DNSAGENT_SANDBOX_ETC"], "ssl", "certs")):
            raise AssertionError("/etc/ssl/certs is not the sandbox's private copy")

    def tearDown(self):
        super().tearDown()
        if os.path.exists(INSTALLED):
            os.unlink(INSTALLED)

    def fetches(self):
        return len([c for c in self.webapi.state().get("calls", []) if c["method"] == "getSSLCertificate"])

    def test_installed_under_its_own_name_and_put_back_after_every_change(self):
        self.webapi.configure(certificate={"name": SERVED_NAME})
        self.agent.start()
        wait_for(lambda: os.path.exists(INSTALLED) and self.webapi.state().get("certificate_downloads"),
                 what="the certificate")
        # What a client of the web fetches from the same address, byte for byte, and a certificate to openssl.
        served = subprocess.run(["curl", "-sf", SERVED_URL], check=True, capture_output=True).stdout
        wait_for(lambda: read(INSTALLED) == served, what="the complete certificate")
        subject = subprocess.run(["openssl", "x509", "-noout", "-subject", "-in", INSTALLED], check=True,
                                 capture_output=True, text=True).stdout
        self.assertIn("dnsagent block page test", subject)
        # The directory's rehash (update-ca-certificates runs one) links it by its subject's hash.
        subprocess.run(["openssl", "rehash", CERT_DIR], check=True, capture_output=True)
        links = [n for n in os.listdir(CERT_DIR) if os.path.islink(os.path.join(CERT_DIR, n))
                 and os.readlink(os.path.join(CERT_DIR, n)) == os.path.basename(INSTALLED)]
        self.assertEqual(len(links), 1, links)

        def replace_by_rename():
            with open(INSTALLED + ".new", "wb") as f:
                f.write(b"an editor's copy\n")
            os.replace(INSTALLED + ".new", INSTALLED)

        def append():
            with open(INSTALLED, "ab") as f:
                f.write(b"tampered\n")

        changes = [("deleted", lambda: os.unlink(INSTALLED)), ("edited in place", append),
                   ("replaced by another file", replace_by_rename)]
        for number, (what, change) in enumerate(changes, start=2):
            with self.subTest(what):
                change()
                self.assertNotEqual(read(INSTALLED), served)
                wait_for(lambda: read(INSTALLED) == served, what="the certificate back after being " + what)
                self.assertEqual(self.fetches(), number)
        self.assertFalse(os.path.lexists(os.path.join(CERT_DIR, "dnsagent block page.crt")))

    def test_failing_web_api_is_asked_every_10_s_and_nothing_is_installed(self):
        before = sorted(os.listdir(CERT_DIR))
        self.webapi.configure(faults=[{"method": "getSSLCertificate", "kind": "http500"}])
        self.agent.start()
        wait_for(lambda: self.fetches() >= 3, timeout=35, interval=0.02, what="three requests")
        self.assertEqual(self.fetches(), 3)  # one every 10 s, not a burst
        self.assertEqual(self.webapi.state().get("certificate_downloads", []), [])
        self.assertEqual(sorted(os.listdir(CERT_DIR)), before)
        self.assertIsNone(self.agent.process.poll())


if __name__ == "__main__":
    unittest.main()
