"""Start of the real dnsagent: the log and its upload, the single-instance guard, a restart after SIGKILL."""
import os
import re
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import AgentTestCase, dig_short, wait_for  # noqa: E402

CREATE_ORDER = ["CHECKERAUTOSTART", "CHECKERCERTIFICATE", "CHECKERDNS", "CHECKERRESOLVED", "CHECKERNETWORKMANAGER",
                "CHECKERNETWORK", "CHECKERUID", "CHECKERVERSION", "DNSSNIFFERUDP", "DNSSNIFFERTCP", "HTTPSNIFFER",
                "BROWSERPOLICIES"]
BUILT = CREATE_ORDER
BANNER = re.compile(r"\n\n----- START APP \d\d:\d\d:\d\d\.\d{3} -----\n")
LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \| (DBG|INF|WRN|CRT|FTL) \| [^:\n]*: ", re.M)


class ServiceStart(AgentTestCase):
    web_api = True

    def log(self):
        """The log files only (not stderr), oldest first."""
        logdir = os.path.join(self.agent.dir, "log")
        text = ""
        if os.path.isdir(logdir):
            for name in sorted(os.listdir(logdir)):
                self.assertRegex(name, r"^log_\d{4}-\d\d-\d\d$")
                with open(os.path.join(logdir, name), encoding="utf-8") as f:
                    text += f.read()
        return text

    def started(self):
        return all(c + ": CREATE\n" in self.log() for c in BUILT)

    def entries(self, text):
        """The banner and the lines as written, each with its final line feed."""
        parts = [p for p in re.split(r"(\n\n----- START APP [^\n]*\n)", text) if p]
        entries = []
        for part in parts:
            if BANNER.fullmatch(part):
                entries.append(part)
            else:
                entries += [e for e in re.split(r"(?m)(?=^\d{4}-\d\d-\d\d \d\d:)", part) if e]
        return entries

    def test_banner_then_create_lines_all_uploaded_with_the_uid(self):
        self.agent.write_settings("[USER]\nUID=dev-e2e-1\nTOKEN=7\n")
        self.agent.start()
        wait_for(self.started, what="CREATE lines")
        log = self.log()
        self.assertTrue(BANNER.match(log), log)
        creates = re.findall(r"(?m)^[^\n]* \| DBG \| ([A-Z]+): CREATE$", log)
        self.assertEqual(creates, [c for c in CREATE_ORDER if c in creates])
        self.assertTrue(set(BUILT) <= set(creates), creates)
        entries = self.entries(log)
        for entry in entries[1:]:
            self.assertRegex(entry, LINE)

        # Every line is uploaded, also one logged after the snapshot above: compare the log as it is then.
        def uploaded_as_logged():
            uploads = self.webapi.uploads()
            return uploads if sorted(u[1] for u in uploads) == sorted(self.entries(self.log())) else None
        uploads = wait_for(uploaded_as_logged, what="uploads of the start lines")
        self.assertTrue(set(entries) <= {u[1] for u in uploads})
        self.assertEqual({(u[0], u[2]) for u in uploads}, {("dev-e2e-1", "")})

    def test_start_log_holds_no_qt_warning(self):
        self.agent.start()
        wait_for(self.started, what="CREATE lines")
        warnings = re.findall(r"(?m)^[^\n]* \| (?:WRN|CRT|FTL) \| [^\n]*$", self.log())
        self.assertEqual(warnings, [])

    def test_lines_before_registration_carry_an_empty_uid(self):
        self.agent.start()
        wait_for(self.started, what="CREATE lines")
        wait_for(lambda: len(self.webapi.uploads()) >= len(self.entries(self.log())), what="uploads")
        self.assertEqual({u[0] for u in self.webapi.uploads()}, {""})

    def test_second_start_exits_at_once_with_status_0_and_writes_nothing(self):
        self.agent.start()
        wait_for(self.started, what="CREATE lines")
        before = self.log()
        second = subprocess.run([self.agent.binary], cwd=self.agent.dir, capture_output=True, timeout=10)
        self.assertEqual(second.returncode, 0)
        self.assertEqual((second.stdout, second.stderr), (b"", b""))
        self.assertEqual(self.log(), before)
        self.assertIsNone(self.agent.process.poll())  # the first keeps running and serving
        self.assertEqual(dig_short("www.example.test"), ["192.0.2.10"])
        self.assertEqual(self.log(), before)
        # The first instance uploads its banner in its own time; the second one has already ended.
        banners = lambda: len([u for u in self.webapi.uploads() if "START APP" in u[1]])  # noqa: E731
        wait_for(lambda: banners() >= 1, what="the upload of the first banner")
        self.assertEqual(banners(), 1)

    def test_service_killed_with_sigkill_starts_again(self):
        self.agent.start()
        wait_for(self.started, what="CREATE lines")
        self.agent.stop(signal.SIGKILL)
        self.agent.start()
        wait_for(lambda: len(BANNER.findall(self.log())) == 2 and self.log().count("DNSSNIFFERUDP: CREATE") == 2,
                 what="second start")
        self.assertIsNone(self.agent.process.poll())
        self.assertEqual(dig_short("www.example.test"), ["192.0.2.10"])


if __name__ == "__main__":
    unittest.main()
