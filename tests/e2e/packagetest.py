"""What the package tests share: the built packages, a private copy of the system for the package tools (see
privatesystem.py), and the installed service started as its unit starts it.

The packages come from build_packages.py (a CTest fixture): DNSAGENT_PACKAGES names its manifest.
"""
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import (LOCAL_NAME_SERVER_LINE, Resolver, WebAPI, connect_control, dig_short, wait_for,  # noqa: E402
                     wait_resolv_conf)
from privatesystem import STATE_DIR, UNIT, PrivateSystemCase  # noqa: E402,F401 (STATE_DIR for the tests)

SERVICE_BIN = "/opt/dnsagent/bin/dnsagent"
SERVICE_DIR = "/opt/dnsagent/bin"
GUI_DIR = "/opt/dnsagentgui/bin"
AUTOSTART = "/etc/xdg/autostart/dnsagentgui.desktop"
SUDOERS = "/etc/sudoers"
CERT_NAME = "dnsagent-block.crt"
# What systemd gives a service; dpkg wants the sbin directories on PATH.
SERVICE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
RULE_SUFFIX = " ALL=(root)NOPASSWD:/usr/sbin/dnsagentgui"

# Every file of the package: path -> mode. Owner root everywhere.
FILES = {
    SERVICE_BIN: 0o755,
    "/usr/bin/dnsagentgui": 0o755,
    "/usr/sbin/dnsagentgui": 0o755,
    UNIT: 0o644,
    "/usr/share/doc/dnsagent/copyright": 0o644,
    "/usr/share/doc/dnsagent/changelog.gz": 0o644,
    "/usr/share/man/man1/dnsagentgui.1.gz": 0o644,
    "/usr/share/man/man8/dnsagentgui.8.gz": 0o644,
}
MENU_ENTRY = "/usr/share/applications/dnsagentgui.desktop"
MENU_ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
MENU_ICONS = {"/usr/share/icons/hicolor/%dx%d/apps/dnsagentgui.png" % (n, n): n for n in MENU_ICON_SIZES}
GUI_FILES = {GUI_DIR + "/dnsagentgui": 0o755, GUI_DIR + "/dnsagentcabinet": 0o755,
             GUI_DIR + "/libdnsagent_cabinet.so": 0o644, MENU_ENTRY: 0o644}
GUI_FILES.update({icon: 0o644 for icon in MENU_ICONS})
DEB_ONLY = {"/usr/share/lintian/overrides/dnsagent": 0o644}
# What the sudo rule runs and what the root service runs its updates from: nobody but root may change them.
ROOT_ONLY = ["/usr/sbin/dnsagentgui", "/usr/bin/dnsagentgui", SERVICE_BIN]
# the engine's host it starts and the module the host loads
GUI_ROOT_ONLY = [GUI_DIR + "/dnsagentgui", GUI_DIR + "/dnsagentcabinet", GUI_DIR + "/libdnsagent_cabinet.so"]

with open(os.environ["DNSAGENT_PACKAGES"]) as f:
    PACKAGES = json.load(f)


def run(*command, check=True, **kwargs):
    return subprocess.run(list(command), check=check, capture_output=True, text=True, **kwargs)


def read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except FileNotFoundError:
        return None


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def service_pids():
    """The processes of this mount namespace that run the installed service (or the binary an upgrade replaced)."""
    own = os.readlink("/proc/self/ns/mnt")
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % name)
            same = os.readlink("/proc/%s/ns/mnt" % name) == own
        except OSError:
            continue
        if same and exe in (SERVICE_BIN, SERVICE_BIN + " (deleted)"):
            pids.append(int(name))
    return pids


def unit_settings(path=UNIT):
    settings = {}
    for line in read(path).splitlines():
        if "=" in line and not line.startswith(("#", "[")):
            key, value = line.split("=", 1)
            settings[key.strip()] = value.strip()
    return settings


def sudo_rules(text):
    return [line for line in (text or "").splitlines() if line.endswith(RULE_SUFFIX)]


class PackageTestCase(PrivateSystemCase, unittest.TestCase):
    """Each test runs on a fresh private system; the services that a test or a maintainer script started there
    are ended afterwards. With standins set, the stand-in resolver and web API run too."""

    standins = True

    def setUp(self):
        super().setUp()
        self.service = None
        self.workdir = tempfile.mkdtemp(prefix="e2e-package-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.workdir, ignore_errors=True)
        self.addCleanup(self.end_services)
        if self.standins:
            self.resolver = Resolver(self.workdir)
            self.resolver.start()
            self.addCleanup(self.resolver.stop)
            self.webapi = WebAPI(self.workdir)
            self.webapi.start()
            self.addCleanup(self.webapi.stop)
            self.webapi.configure(certificate={"name": CERT_NAME})

    def end_services(self):
        """Ends every service of this system, whoever started it (SIGTERM, then SIGKILL)."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in service_pids():
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            try:
                wait_for(lambda: not service_pids(), timeout=10, what="the service to end")
                break
            except AssertionError:
                continue
        if self.service:
            self.service.wait()
            self.service = None

    def tool(self, *command, check=True):
        """A package tool with the environment a root shell has; its output is part of any failure."""
        env = dict(os.environ, PATH=SERVICE_PATH, DEBIAN_FRONTEND="noninteractive")
        result = subprocess.run(list(command), capture_output=True, text=True, env=env)
        if check and result.returncode != 0:
            raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(command), result.returncode,
                                                           result.stdout, result.stderr))
        return result

    def start_service(self):
        """Starts the installed service as its unit does: ExecStart in WorkingDirectory, systemd's environment."""
        unit = unit_settings()
        log = open(os.path.join(self.workdir, "service-output.txt"), "ab")
        self.addCleanup(log.close)
        self.service = subprocess.Popen([unit["ExecStart"]], cwd=unit["WorkingDirectory"], env={"PATH": SERVICE_PATH},
                                        stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        wait_for(lambda: "DNSSNIFFERUDP" in self.service_log() or self.service.poll() is not None,
                 what="the service's start")
        if self.service.poll() is not None:
            raise AssertionError("the service ended at start:\n" + self.service_log())

    def service_log(self):
        text = ""
        logdir = os.path.join(SERVICE_DIR, "log")
        if os.path.isdir(logdir):
            for name in sorted(os.listdir(logdir)):
                text += read(os.path.join(logdir, name)) or ""
        return text

    def control(self, *messages):
        client = connect_control()
        self.addCleanup(client.close)
        for message in messages:
            client.send(message)
        return client

    def wait_message(self, client, predicate, what, timeout=30):
        def seen():
            client.read(0.1)
            return [m for m in client.messages if m and predicate(m)]
        return wait_for(seen, timeout=timeout, what=what)[0]

    def check_layout(self, files, listed):
        """The package's files with their modes, owned by root; nothing on the way to what runs as root writable
        by anyone else."""
        self.assertEqual(sorted(p for p in listed if not os.path.isdir(p)), sorted(files))
        for path, mode in files.items():
            info = os.lstat(path)
            self.assertTrue(stat.S_ISREG(info.st_mode), path)
            self.assertEqual((info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)), (0, 0, mode), path)
        root_only = ROOT_ONLY + (GUI_ROOT_ONLY if PACKAGES["gui"] else [])
        for path in root_only:
            while True:
                info = os.stat(path)
                self.assertEqual(info.st_uid, 0, path)
                self.assertEqual(info.st_mode & 0o022, 0, "%s is writable by group or others" % path)
                if path == "/":
                    break
                path = os.path.dirname(path)
        self.assertEqual(read("/usr/bin/dnsagentgui", "rb"), read("/usr/sbin/dnsagentgui", "rb"))

    def package_files(self, extra=()):
        files = dict(FILES)
        if PACKAGES["gui"]:
            files.update(GUI_FILES)
        for more in extra:
            files.update(more)
        return files

    def check_service_works(self):
        """The service answers DNS through the filtering resolver and takes over the resolver file on "LOGIN"."""
        self.assertEqual(dig_short("www.example.test"), ["192.0.2.10"])
        self.assertIn("www.example.test", [q.get("name", "").rstrip(".") for q in self.resolver.queries()])
        self.control("LOGIN")
        wait_resolv_conf(LOCAL_NAME_SERVER_LINE)
        wait_for(lambda: sudo_rules(read(SUDOERS)), what="the sudo rule")
        wait_for(lambda: os.path.exists(AUTOSTART), what="the autostart entry")
        self.assertIn("Exec=/usr/bin/dnsagentgui\n", read(AUTOSTART))
        # The setting an administrator edits to permit users is in the file from the first start on.
        self.assertIn("[ACCESS]\nPERMITTED_USERS=%sudo, %wheel\n", read(SERVICE_DIR + "/settings.conf"))


