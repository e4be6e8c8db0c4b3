"""Browsers that resolve names themselves over DNS over HTTPS, with the real dnsagent: signed out, the browser's
lookups go to the DNS-over-HTTPS stand-in and the filtering resolver never sees them; signed in, the managed
policy the service writes turns that off, and the same browser's lookups reach the filtering resolver tagged;
signed out again, the policy is gone. Chromium as Debian installs it; Firefox ESR unpacked from Debian's package
by scripts/setup."""
import json
import os
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import (LOCAL_NAME_SERVER_LINE, PUBLIC_NAME_SERVER_LINE, AgentTestCase, Standin,  # noqa: E402
                     connect_control, read_json_lines, wait_for, wait_resolv_conf)
from desktop import trust_test_ca  # noqa: E402

TOKEN = 4711
CHROMIUM = shutil.which("chromium")
FIREFOX = "/var/cache/dnsagent-tests/firefox-esr/usr/lib/firefox-esr/firefox-esr"
CHROMIUM_POLICY = "/etc/chromium/policies/managed/dnsagent.json"
FIREFOX_POLICY = "/etc/firefox/policies/policies.json"
DOH_TEMPLATE = "https://127.0.0.8/dns-query{?dns}"
DOH_URI = "https://127.0.0.8/dns-query"


class DoH(Standin):
    script = "doh.py"
    name = "doh"

    def names(self):
        return [q["name"] for q in read_json_lines(self.log_path)]


class BrowserTestCase(AgentTestCase):
    """The DNS-over-HTTPS stand-in, the service running signed out, and a browser profile with secure DNS on."""

    def setUp(self):
        super().setUp()
        if not os.path.samefile("/etc/passwd", os.path.join(os.environ["DNSAGENT_SANDBOX_ETC"], "passwd")):
            raise AssertionError("/etc is not the sandbox's private copy")
        for leftover in ("/etc/firefox", "/etc/chromium/policies", "/etc/opt/chrome"):
            shutil.rmtree(leftover, ignore_errors=True)
        self.doh = DoH(self.workdir)
        self.doh.start(timeout=30)
        self.addCleanup(self.doh.stop)
        self.home = os.path.join(self.workdir, "home")
        self.profile = os.path.join(self.workdir, "profile")
        os.makedirs(self.profile)
        self.make_profile()
        self.agent.write_settings("[USER]\nTOKEN=%d\n" % TOKEN)
        self.agent.start()
        self.client = connect_control()
        self.addCleanup(self.client.close)
        wait_resolv_conf(PUBLIC_NAME_SERVER_LINE)

    def resolver_names(self):
        return [q["name"] for q in self.resolver.queries()]

    def browse(self, command, env, name):
        """Runs the headless browser on http://NAME/ until either resolver has seen the name: only the lookup counts
        (the address it gets is unreachable, and a browser may wait on its error page)."""
        process = subprocess.Popen(command + ["http://%s/" % name], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            wait_for(lambda: name in self.doh.names() or name in self.resolver_names(), timeout=90,
                     what="a lookup of " + name)
        finally:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()

    def policy_turns_the_browsers_own_resolver_off(self):
        self.load("before.wild.test")
        self.assertIn("before.wild.test", self.doh.names())
        self.assertNotIn("before.wild.test", self.resolver_names())
        self.assertFalse(os.path.exists(CHROMIUM_POLICY))

        self.client.send("LOGIN")
        wait_resolv_conf(LOCAL_NAME_SERVER_LINE)
        wait_for(lambda: os.path.exists(CHROMIUM_POLICY), what="the managed policy")
        with open(CHROMIUM_POLICY) as f:
            self.assertEqual(json.load(f), {"DnsOverHttpsMode": "off"})
        self.assertEqual(os.stat(CHROMIUM_POLICY).st_mode & 0o777, 0o644)
        with open(FIREFOX_POLICY) as f:
            self.assertEqual(json.load(f), {"policies": {"DNSOverHTTPS": {"Enabled": False, "Locked": True}}})

        self.load("after.wild.test")
        seen = [q for q in self.resolver.queries() if q.get("name") == "after.wild.test"]
        self.assertTrue(seen, "the filtering resolver saw: %s" % self.resolver_names())
        self.assertTrue(all(q["token"] == TOKEN and q["tag_ok"] for q in seen))
        self.assertNotIn("after.wild.test", self.doh.names())

        self.client.send("LOGOUT")
        wait_for(lambda: not os.path.exists(CHROMIUM_POLICY), what="the managed policy gone")
        self.assertFalse(os.path.exists("/etc/chromium/policies"))
        self.assertFalse(os.path.exists("/etc/firefox"))
        self.load("again.wild.test")
        self.assertIn("again.wild.test", self.doh.names())


@unittest.skipUnless(CHROMIUM, "chromium is not installed (scripts/setup installs it)")
class Chromium(BrowserTestCase):
    def make_profile(self):
        trust_test_ca(self.home)
        # Secure DNS switched on by the user: the browser asks only the DNS-over-HTTPS server.
        with open(os.path.join(self.profile, "Local State"), "w") as f:
            json.dump({"dns_over_https": {"mode": "secure", "templates": DOH_TEMPLATE}}, f)

    def load(self, name):
        """The headless browser loads http://NAME/ (the address it gets is unreachable: only the lookup counts)."""
        self.browse([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--user-data-dir=" + self.profile, "--dump-dom"], dict(os.environ, HOME=self.home), name)

    def test_managed_policy_sends_the_browsers_lookups_through_the_service(self):
        self.policy_turns_the_browsers_own_resolver_off()

    def test_administrators_firefox_policies_are_kept(self):
        os.makedirs(os.path.dirname(FIREFOX_POLICY))
        admin = {"policies": {"DisableTelemetry": True, "DNSOverHTTPS": {"Enabled": True}}}
        with open(FIREFOX_POLICY, "w") as f:
            json.dump(admin, f)
        self.client.send("LOGIN")
        wait_for(lambda: os.path.exists(CHROMIUM_POLICY), what="the managed policy")
        with open(FIREFOX_POLICY) as f:
            self.assertEqual(json.load(f), {"policies": {"DisableTelemetry": True,
                                                         "DNSOverHTTPS": {"Enabled": False, "Locked": True}}})
        # Signed in across a restart, then signed out: the administrator's own value comes back.
        self.agent.stop()
        self.agent.start()
        self.client.close()
        self.client = connect_control()
        self.client.send("LOGOUT")
        wait_for(lambda: not os.path.exists(CHROMIUM_POLICY), what="the managed policy gone")
        with open(FIREFOX_POLICY) as f:
            self.assertEqual(json.load(f), admin)


@unittest.skipUnless(os.access(FIREFOX, os.X_OK), "Firefox ESR is not unpacked (scripts/setup unpacks it)")
class Firefox(BrowserTestCase):
    def make_profile(self):
        # DNS over HTTPS only ("TRR" mode 3), with the sandbox's test CA trusted in the profile.
        subprocess.run(["certutil", "-d", "sql:" + self.profile, "-N", "--empty-password"], check=True)
        subprocess.run(["certutil", "-d", "sql:" + self.profile, "-A", "-t", "C,,", "-n", "dnsagent sandbox test CA",
                        "-i", os.path.join(os.environ["DNSAGENT_TEST_CA"], "ca.pem")], check=True)
        prefs = {"network.trr.mode": 3, "network.trr.uri": DOH_URI, "network.trr.confirmationNS": "skip",
                 "browser.shell.checkDefaultBrowser": False, "datareporting.policy.dataSubmissionEnabled": False}
        with open(os.path.join(self.profile, "user.js"), "w") as f:
            for key, value in prefs.items():
                f.write("user_pref(%s, %s);\n" % (json.dumps(key), json.dumps(value)))

    def load(self, name):
        os.makedirs(self.home, exist_ok=True)
        self.browse([FIREFOX, "--headless", "--no-remote", "--profile", self.profile, "--screenshot",
                     os.path.join(self.workdir, "shot.png")], dict(os.environ, HOME=self.home), name)

    def test_managed_policy_sends_the_browsers_lookups_through_the_service(self):
        self.policy_turns_the_browsers_own_resolver_off()


if __name__ == "__main__":
    unittest.main()
