"""The desktop program's launchers from the installed .deb, run as a user meets them: a permitted user (the sudo
rule the service writes) gets the program as root, with no arguments and only the display and locale of the
environment; anyone else gets a line on the terminal or, started from the desktop, a dialog, and nothing starts;
in a Wayland session the display admits root. The program itself is a recording stand-in here, so that only the
launcher is under test. Xvfb stands in for the session's X server (XWayland in a Wayland session).
"""
import json
import os
import pwd
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import add_account, wait_for  # noqa: E402
from packagetest import GUI_DIR, PACKAGES, RULE_SUFFIX, SUDOERS, PackageTestCase, read, run, write  # noqa: E402

PROGRAM = GUI_DIR + "/dnsagentgui"
RECORD = GUI_DIR + "/started.json"
# The program, as far as the launcher can tell: it notes who started it, with what, and ends.
# The cookie file it was given is noted too: what it holds, its owner and mode and those of its directory.
RECORDER = """#!/usr/bin/python3
import json, os, sys
with open("/proc/self/environ", "rb") as f:
    env = dict(item.decode().split("=", 1) for item in f.read().split(b"\\0") if item)
cookie = None
if "XAUTHORITY" in env:
    path = env["XAUTHORITY"]
    info, directory = os.lstat(path), os.lstat(os.path.dirname(path))
    with open(path) as f:
        cookie = {"text": f.read(), "owner": info.st_uid, "mode": info.st_mode & 0o777,
                  "directory_owner": directory.st_uid, "directory_mode": directory.st_mode & 0o777}
with open(%r, "w") as f:
    json.dump({"uid": os.getuid(), "euid": os.geteuid(), "argv": sys.argv[1:], "env": env, "cookie": cookie}, f)
""" % RECORD
DISPLAY_NUMBER = 41
DISPLAY = ":%d" % DISPLAY_NUMBER
ARTIFACTS = os.environ.get("E2E_ARTIFACTS")


def exe(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return None


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


class Launcher(PackageTestCase):
    standins = False

    @classmethod
    def setUpClass(cls):
        # Before the overlays: the accounts live in the sandbox's own /etc, below them.
        add_account("alice", 1601)
        add_account("bob", 1602)
        # sudo's account check (PAM) wants a shadow entry: no password, never expiring.
        with open("/etc/shadow", "a") as f:
            f.write("alice:*:19000:0:99999:7:::\nbob:*:19000:0:99999:7:::\n")
        super().setUpClass()

    def setUp(self):
        super().setUp()
        self.tool("dpkg", "-i", PACKAGES["current"]["deb"])
        write(PROGRAM, RECORDER, 0o755)
        # The rule as the service writes it for PERMITTED_USERS=alice.
        with open(SUDOERS, "a") as f:
            f.write("alice" + RULE_SUFFIX + "\n")
        self.tool("visudo", "-c")
        for user in ("alice", "bob"):
            home = "/tmp/home-" + user
            os.makedirs(home, exist_ok=True)
            account = pwd.getpwnam(user)
            os.chown(home, account.pw_uid, account.pw_gid)

    def start_display(self, admitted=None):
        """Xvfb; with admitted, it checks cookies (held in a file only root reads) and admits that user by uid,
        as a compositor's XWayland admits only the session's user."""
        arguments = []
        if admitted:
            self.server_cookies = os.path.join(self.workdir, "server-cookies")
            run("xauth", "-f", self.server_cookies, "add", DISPLAY, ".", "0123456789abcdef0123456789abcdef")
            arguments = ["-auth", self.server_cookies]
        # Kept from resetting between clients, as a session's server is by the session's own clients.
        xvfb = subprocess.Popen(["Xvfb", DISPLAY, "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x800x24"] +
                                arguments, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (xvfb.kill(), xvfb.wait()))
        wait_for(lambda: os.path.exists("/tmp/.X11-unix/X%d" % DISPLAY_NUMBER), what="Xvfb")
        wait_for(lambda: self.x("xhost", check=False).returncode == 0, what="Xvfb to accept clients")
        if admitted:
            self.x("xhost", "+si:localuser:" + admitted)

    def x(self, *command, check=True):
        env = dict(os.environ, DISPLAY=DISPLAY)
        if getattr(self, "server_cookies", None):
            env["XAUTHORITY"] = self.server_cookies
        return subprocess.run(list(command), capture_output=True, text=True, check=check, env=env)

    def environment(self, user, **extra):
        env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": "/tmp/home-" + user, "USER": user, "LOGNAME": user}
        env.update({k: v for k, v in extra.items() if v is not None})
        return env

    def as_user(self, user, command):
        account = pwd.getpwnam(user)
        return ["setpriv", "--reuid", str(account.pw_uid), "--regid", str(account.pw_gid), "--init-groups"] + command

    def launch(self, user, launcher="/usr/bin/dnsagentgui", args=(), **env):
        """Runs the launcher without a terminal, as the desktop's autostart does."""
        command = [launcher] + list(args)
        if user != "root":
            command = self.as_user(user, command)
        return subprocess.run(command, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL,
                              env=self.environment(user, **env))

    def record(self):
        text = read(RECORD)
        return json.loads(text) if text else None

    def cookie_copies(self):
        return [n for n in os.listdir("/run") if n.startswith("dnsagentgui.")]

    def test_a_permitted_user_gets_the_program_as_root_without_arguments_under_either_name(self):
        self.start_display()
        xauthority = "/tmp/home-alice/.Xauthority"
        write(xauthority, "cookie of alice", 0o600)
        os.chown(xauthority, pwd.getpwnam("alice").pw_uid, -1)
        for launcher in ("/usr/bin/dnsagentgui", "/usr/sbin/dnsagentgui"):
            with self.subTest(launcher):
                if os.path.exists(RECORD):
                    os.unlink(RECORD)
                result = self.launch("alice", launcher, ["--renderer-cmd-prefix=/bin/touch /tmp/pwned", "-style"],
                                     DISPLAY=DISPLAY, XAUTHORITY=xauthority, LANG="ru_RU.UTF-8",
                                     QT_PLUGIN_PATH="/tmp/plugins", QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox",
                                     LD_LIBRARY_PATH="/tmp/lib")
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                record = self.record()
                self.assertEqual((record["uid"], record["euid"], record["argv"]), (0, 0, []))
                # The cookie comes as root's own copy, made with alice's rights, gone when the program ends.
                copy = record["env"].pop("XAUTHORITY")
                self.assertRegex(copy, r"^/run/dnsagentgui\.[^/]+/Xauthority$")
                self.assertEqual(record["cookie"], {"text": "cookie of alice", "owner": 0, "mode": 0o600,
                                                    "directory_owner": 0, "directory_mode": 0o700})
                self.assertEqual(self.cookie_copies(), [])
                self.assertEqual(record["env"], {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root",
                                                 "DISPLAY": DISPLAY, "LANG": "ru_RU.UTF-8"})
                self.assertFalse(os.path.exists("/tmp/pwned"))

    def test_the_desktops_launch_id_reaches_the_program_through_sudo_as_a_value_only(self):
        self.start_display()
        menu_id = "gnome-shell/Агент/153-4-booted_TIME11438741"
        cases = [
            ("a start from the menu", dict(DESKTOP_STARTUP_ID=menu_id), menu_id),
            ("a Wayland activation token", dict(XDG_ACTIVATION_TOKEN="a1b2c3"), "a1b2c3"),
            ("an id with a control character", dict(DESKTOP_STARTUP_ID="x\ny"), None),
            ("an id beyond the bound", dict(DESKTOP_STARTUP_ID="x" * 257), None),
        ]
        for name, env, expected in cases:
            with self.subTest(name):
                if os.path.exists(RECORD):
                    os.unlink(RECORD)
                result = self.launch("alice", DISPLAY=DISPLAY, **env)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                record = self.record()
                self.assertEqual(record["argv"], [])
                self.assertEqual(record["env"].get("DESKTOP_STARTUP_ID"), expected)
                self.assertNotIn("XDG_ACTIVATION_TOKEN", record["env"])

    def test_as_root_the_environment_is_cleaned_of_paths_and_of_cookie_files_not_the_callers(self):
        # Direct as root, a home's cookie file is taken; through sudo only what the caller herself can read.
        self.start_display()
        bob_home = "/tmp/home-bob"
        os.chmod(bob_home, 0o700)
        write(bob_home + "/.Xauthority", "cookie of bob", 0o600)
        os.chown(bob_home + "/.Xauthority", pwd.getpwnam("bob").pw_uid, -1)
        if os.path.lexists("/tmp/home-alice/xa"):
            os.unlink("/tmp/home-alice/xa")
        os.symlink(bob_home + "/.Xauthority", "/tmp/home-alice/xa")
        os.lchown("/tmp/home-alice/xa", pwd.getpwnam("alice").pw_uid, pwd.getpwnam("alice").pw_gid)  # hers
        cases = [
            ("root with its own cookie file", "root", os.path.join(self.workdir, "root.Xauthority"), True),
            ("alice naming a file she cannot read", "alice", "/etc/shadow", False),
            ("alice's link to another user's cookie file", "alice", "/tmp/home-alice/xa", False),
            ("alice naming an endless file", "alice", "/dev/zero", True),
        ]
        write(cases[0][2], "")
        for name, user, xauthority, kept in cases:
            with self.subTest(name):
                if os.path.exists(RECORD):
                    os.unlink(RECORD)
                result = self.launch(user, args=["-platformpluginpath", "/tmp"], DISPLAY=DISPLAY,
                                     XAUTHORITY=xauthority, LC_ALL="../../tmp/locale", LANGUAGE="ru:en",
                                     LC_MESSAGES="/tmp/x")
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                record = self.record()
                env = record["env"]
                if user == "root":
                    self.assertEqual(env.get("XAUTHORITY"), xauthority)
                elif kept:
                    self.assertEqual(len(record["cookie"]["text"]), 65536)  # read up to a bound, not on and on
                else:
                    self.assertNotIn("XAUTHORITY", env)
                self.assertNotIn("cookie of bob", json.dumps(record))
                self.assertEqual(self.cookie_copies(), [])
                self.assertEqual(self.record()["argv"], [])
                self.assertNotIn("LC_ALL", env)
                self.assertNotIn("LC_MESSAGES", env)
                self.assertEqual(env.get("LANGUAGE"), "ru:en")

    def on_terminal(self, user, **env):
        """Runs the launcher on a terminal of its own; returns its exit status and what the terminal showed."""
        controller, terminal = os.openpty()
        process = subprocess.Popen(self.as_user(user, ["/usr/bin/dnsagentgui"]), stdin=terminal, stdout=terminal,
                                   stderr=terminal, env=self.environment(user, **env))
        os.close(terminal)
        output = b""
        while True:
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # the terminal's other end is closed
                break
            if not chunk:
                break
            output += chunk
        os.close(controller)
        return process.wait(timeout=30), output.decode()

    def test_a_user_not_permitted_gets_a_line_on_the_terminal_and_nothing_starts(self):
        status, output = self.on_terminal("bob", DISPLAY=":0")
        self.assertEqual(status, 1)
        lines = output.strip().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("dnsagentgui: Пользователю bob не разрешено запускать dnsagentgui."))
        for needed in ("/opt/dnsagent/bin/settings.conf", "[ACCESS]", "PERMITTED_USERS=%sudo,%wheel,bob",
                       "systemctl restart dnsagent"):
            self.assertIn(needed, lines[0])
        self.assertIsNone(self.record())

    def test_a_user_not_permitted_gets_a_dialog_when_started_from_the_desktop(self):
        self.start_display()
        process = subprocess.Popen(self.as_user("bob", ["/usr/bin/dnsagentgui"]), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.environment(
                                       "bob", DISPLAY=DISPLAY, XDG_RUNTIME_DIR=None))
        wait_for(lambda: '"dnsagentgui"' in self.x("xwininfo", "-root", "-tree").stdout, timeout=30,
                 what="the dialog")
        if ARTIFACTS:
            os.makedirs(ARTIFACTS, exist_ok=True)
            self.x("import", "-window", "root", os.path.join(ARTIFACTS, "launcher-not-permitted.png"))
        zenity = shutil.which("zenity")
        dialog = wait_for(lambda: [p for p in children(process.pid) if exe(p) == zenity], what="the dialog's process")
        os.kill(dialog[0], 15)  # the user closes it
        _out, err = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 1)
        self.assertIn("PERMITTED_USERS", err)
        self.assertIsNone(self.record())

    def test_a_display_that_refuses_root_is_explained_and_nothing_starts(self):
        # The server checks cookies and admits alice by uid; root has no way in.
        self.start_display(admitted="alice")
        status, output = self.on_terminal("alice", DISPLAY=DISPLAY)
        self.assertEqual(status, 3)
        lines = output.strip().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("не принимает подключения root", lines[0])
        self.assertIn("xhost +si:localuser:root", lines[0])
        self.assertIsNone(self.record())
        self.assertEqual(self.cookie_copies(), [])

        # From the desktop: a dialog on alice's display.
        process = subprocess.Popen(self.as_user("alice", ["/usr/bin/dnsagentgui"]), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   env=self.environment("alice", DISPLAY=DISPLAY))
        zenity = shutil.which("zenity")
        dialog = wait_for(lambda: [p for p in children(process.pid) if exe(p) == zenity], timeout=30,
                          what="the dialog's process")
        wait_for(lambda: '"dnsagentgui"' in self.x("xwininfo", "-root", "-tree").stdout, timeout=30,
                 what="the dialog")
        if ARTIFACTS:
            os.makedirs(ARTIFACTS, exist_ok=True)
            self.x("import", "-window", "root", os.path.join(ARTIFACTS, "launcher-display-refuses-root.png"))
        os.kill(dialog[0], 15)
        _out, err = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 3)
        self.assertIn("xhost +si:localuser:root", err)
        self.assertIsNone(self.record())

    def test_in_a_wayland_session_the_display_admits_root_for_a_permitted_user_only(self):
        self.start_display()
        cases = [
            ("Wayland session, permitted", "alice", "wayland-0", True),
            ("X11 session, permitted", "alice", None, False),
            ("Wayland session, not permitted", "bob", "wayland-0", False),
        ]
        for name, user, wayland, admitted in cases:
            with self.subTest(name):
                self.x("xhost", "-si:localuser:root")
                session = dict(DISPLAY=DISPLAY, WAYLAND_DISPLAY=wayland,
                               XDG_SESSION_TYPE="wayland" if wayland else "x11")
                # On a terminal, so that a refusal shows no dialog to wait for.
                status, _output = self.on_terminal(user, **session)
                self.assertEqual(status, 0 if user == "alice" else 1)
                self.assertEqual("SI:localuser:root" in self.x("xhost").stdout.split(), admitted)


if __name__ == "__main__":
    unittest.main()
