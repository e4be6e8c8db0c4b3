"""The private system that the package and update tests run dpkg on: it refuses while a private copy is missing,
and what dpkg writes through it never reaches the machine's own files."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from privatesystem import GUI_BIN, PrivateSystem, run  # noqa: E402
from test_update import SERVICE_PATH, build_deb  # noqa: E402

PACKAGE = "dnsagent-e2e-private"
MARKER = "dnsagent-e2e-private-marker"


def installed(package):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True)
    return result.stdout == "install ok installed"


class PrivateSystemTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.system = PrivateSystem.shared()

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="e2e-private-", dir="/tmp")

    def test_refuses_while_a_private_copy_is_missing(self):
        with self.assertRaisesRegex(AssertionError, "no private copy over /etc, /usr, .*/var/cache, /run"):
            self.system.verify()  # nothing mounted yet

        # Each time the machine's own tree (its read-only view) or a tmpfs of another's is where a copy should be.
        hidden = os.path.join(self.workdir, "run")
        os.makedirs(hidden)
        for path, over in (("/usr", self.system.view("/usr")), ("/var/lib", self.system.view("/var/lib")),
                           ("/run", hidden)):
            with self.subTest(path):
                self.system.mount()
                self.addCleanup(self.system.unmount)
                run("mount", "--bind", over, path)
                self.addCleanup(run, "umount", "-l", path)
                with self.assertRaisesRegex(AssertionError, "no private copy over %s: no package tool may run" % path):
                    self.system.verify()
                self.doCleanups()

        # A service manager that a maintainer script would reach.
        self.system.mount()
        self.addCleanup(self.system.unmount)
        os.makedirs("/run/systemd/system")
        with self.assertRaisesRegex(AssertionError, "no private copy over /run"):
            self.system.verify()

    def test_what_dpkg_and_a_test_write_stays_in_the_private_copy(self):
        markers = [os.path.join(path, MARKER) for path in ("/etc", "/usr", "/opt", "/var/lib", "/var/log",
                                                            "/var/cache")]
        for marker in markers:
            # Should the copy fail, nothing of the test stays on the machine.
            self.addCleanup(lambda m=marker: os.path.exists(m) and os.unlink(m))
        deb = build_deb(self.workdir, PACKAGE)
        self.system.mount()
        with open("/var/lib/dpkg/status", "rb") as f:
            status = f.read()
        try:
            for marker in markers:
                with open(marker, "w") as f:
                    f.write("private\n")
            subprocess.run(["dpkg", "-i", deb], check=True, capture_output=True, env=dict(os.environ, PATH=SERVICE_PATH))
            self.assertTrue(installed(PACKAGE))
            self.assertTrue(os.path.exists(GUI_BIN + "/marker-" + PACKAGE))
            # Seen through the view, the machine's own files are as they were while the copy holds the changes.
            for marker in markers:
                self.assertFalse(os.path.exists(self.system.view(marker)), marker)
            with open(self.system.view("/var/lib/dpkg/status"), "rb") as f:
                self.assertEqual(f.read(), status)
        finally:
            self.system.unmount()

        self.assertFalse(installed(PACKAGE))
        self.assertFalse(os.path.exists(GUI_BIN + "/marker-" + PACKAGE))
        self.assertEqual([m for m in markers if os.path.exists(m)], [])
        self.system.check_unchanged()


if __name__ == "__main__":
    unittest.main()
