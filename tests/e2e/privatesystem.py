"""A private copy of the system for the tests that run package tools (dpkg, rpm), or the service that runs dpkg.

Everything a package tool or a maintainer script writes lands on copy-on-write overlays (on the sandbox's tmpfs)
over /etc, /usr, /opt, /var/lib, /var/log and /var/cache, fresh for every test, with a private /run so that no
maintainer script reaches a service manager of the machine. Read-only views of the originals under the scratch
directory show afterwards that the machine's own files did not change. mount() refuses, before anything runs,
when a private copy is not in place.
"""
import os
import subprocess

OVERLAID = ["/etc", "/usr", "/opt", "/var/lib", "/var/log", "/var/cache"]
# The source names of the mounts made here: the sandbox's own /var/lib is an overlay too, and a machine's /run
# is often a tmpfs, so the file system type alone would not tell that the private copy is there.
OVERLAY_SOURCE = "dnsagent-private"
RUN_SOURCE = "dnsagent-private-run"
GUI_BIN = "/opt/dnsagentgui/bin"
STATE_DIR = "/var/lib/dnsagent"
UNIT = "/usr/lib/systemd/system/dnsagent.service"


def run(*command):
    return subprocess.run(list(command), check=True, capture_output=True, text=True)


def mounts():
    """Mount point -> (file system type, source) of the latest mount there, from this namespace's mount table."""
    table = {}
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            separator = fields.index("-")
            table[fields[4]] = (fields[separator + 1], fields[separator + 2])
    return table


class PrivateSystem:
    """Fresh overlays over OVERLAID and a private /run for every test, with read-only views of the originals."""

    _shared = None

    @classmethod
    def shared(cls):
        """The private system of this test program: its views are made once, the machine's state noted then."""
        if cls._shared is None:
            cls._shared = cls(os.environ["DNSAGENT_SANDBOX"])
        return cls._shared

    def __init__(self, scratch):
        if os.stat(scratch).st_dev == os.stat("/usr").st_dev:
            raise AssertionError("the sandbox's scratch directory is not a file system of its own")
        self.scratch = scratch
        self.host = os.path.join(scratch, "host")
        self.generation = 0
        for path in OVERLAID:
            os.makedirs(self.view(path))
            run("mount", "--bind", path, self.view(path))
            run("mount", "-o", "remount,bind,ro", self.view(path))
        self.before = self.snapshot()

    def view(self, path):
        """The machine's own file at path, read-only, whatever is mounted over path."""
        return self.host + path

    def mount(self):
        self.generation += 1
        for i, path in enumerate(OVERLAID):
            upper, work = (os.path.join(self.scratch, "overlay%d" % self.generation, str(i), d)
                           for d in ("upper", "work"))
            os.makedirs(upper)
            os.makedirs(work)
            run("mount", "-t", "overlay", OVERLAY_SOURCE, "-o",
                "lowerdir=%s,upperdir=%s,workdir=%s" % (self.view(path), upper, work), path)
        run("mount", "-t", "tmpfs", "-o", "mode=0755", RUN_SOURCE, "/run")
        self.verify()

    def verify(self):
        """Raises unless every private copy is in place, and /run is the fresh private one."""
        table = mounts()
        missing = [p for p in OVERLAID if table.get(p) != ("overlay", OVERLAY_SOURCE)]
        if table.get("/run") != ("tmpfs", RUN_SOURCE) or os.path.exists("/run/systemd/system"):
            missing.append("/run")
        if missing:
            raise AssertionError("no private copy over %s: no package tool may run" % ", ".join(missing))

    def unmount(self):
        run("umount", "-l", "/run")
        for path in reversed(OVERLAID):
            run("umount", "-l", path)

    def snapshot(self):
        """What of the machine's own files a test could change."""
        def listing(path, keep=lambda name: True):
            path = self.view(path)
            return sorted(n for n in os.listdir(path) if keep(n)) if os.path.isdir(path) else None

        with open(self.view("/var/lib/dpkg/status"), "rb") as f:
            status = f.read()
        return {"the package database": status,
                "the package database's scripts": listing("/var/lib/dpkg/info", lambda n: "dnsagent" in n),
                "/opt": listing("/opt"), GUI_BIN: listing(GUI_BIN), STATE_DIR: listing(STATE_DIR),
                "the unit": os.path.exists(self.view(UNIT))}

    def check_unchanged(self):
        now = self.snapshot()
        changed = [name for name in now if now[name] != self.before[name]]
        if changed:
            raise AssertionError("the machine's own files changed: " + ", ".join(changed))


class PrivateSystemCase:
    """Mixed into a test case before its base: every test runs on a fresh private system (mounted before the
    base's set-up, unmounted after its clean-ups), and the class fails when the machine's own files changed."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.system = PrivateSystem.shared()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.system.check_unchanged()

    def setUp(self):
        self.system.mount()
        self.addCleanup(self.system.unmount)
        super().setUp()
