"""The desktop side of the end-to-end tests: a virtual display (Xvfb) with a system tray (trayer), the real
dnsagentgui run as it is installed (as root, in a directory of its own where it keeps settings.conf and its
log), xdotool to click and drag as a user does, and screenshots that are checked pixel by pixel and kept as
artefacts of the run.

Everything runs inside scripts/sandbox: Xvfb's sockets (/tmp/.X11-unix and the abstract one) are private to
the sandbox's mount and network namespaces, so nothing here can reach the host's own display.
"""
import os
import re
import shutil
import subprocess
import time

from harness import CONTROL_SOCKET, AgentTestCase, program_output, stop_process, wait_for
# A veth pair inside the sandbox makes the service count the network usable (it carries nothing).
from test_network import add_veth_pair, remove_links

SCREEN = (1280, 800)
PROGRAM = "dnsagentgui"
TRAY_HEIGHT = 24
DOUBLE_CLICK_S = 0.6

# The forms' colours.
WHITE = (0xFF, 0xFF, 0xFF)
BODY_GREY = (0xE5, 0xE5, 0xE5)
BUTTON_BLUE = (0x1F, 0xAA, 0xEA)
LINK_BLUE = (0x0E, 0x6C, 0x97)  # the update page's "Напомнить позже"
BUTTON_FOCUSED = (0x1A, 0x99, 0xD3)  # hovered or with the keyboard focus, which a click gives it
PROGRESS_GREEN = (0x1F, 0xCC, 0x50)

if not os.environ.get("DNSAGENT_SANDBOX"):
    raise SystemExit("the desktop tests run only inside scripts/sandbox")


def run(*command, check=True):
    return subprocess.run(list(command), capture_output=True, text=True, check=check, timeout=30).stdout


def artifacts_dir(name):
    """A fresh directory where a test keeps its screenshots: under DNSAGENT_ARTIFACTS (set by CTest, in the
    build tree), else under the sandbox's scratch space."""
    base = os.environ.get("DNSAGENT_ARTIFACTS") or os.path.join(os.environ["DNSAGENT_SANDBOX"], "artifacts")
    path = os.path.join(base, name)
    shutil.rmtree(path, ignore_errors=True)  # the last run's
    os.makedirs(path)
    return path


class Display:
    """Xvfb on a free display number, and trayer as the system tray at the top right corner."""

    def __init__(self, size=SCREEN):
        self.size = size
        self.xvfb = None
        self.trayer = None
        self.number = None
        self.mapped = set()  # letters put onto free key codes

    def start(self):
        self.number = next(n for n in range(7, 100) if not os.path.exists("/tmp/.X11-unix/X%d" % n)
                           and not os.path.exists("/tmp/.X%d-lock" % n))
        self.log = open(os.path.join(os.environ["DNSAGENT_SANDBOX"], "xvfb-%d.log" % self.number), "ab")
        self.xvfb = subprocess.Popen(["Xvfb", ":%d" % self.number, "-screen", "0", "%dx%dx24" % self.size,
                                      "-nolisten", "tcp", "-noreset"], stdout=self.log, stderr=self.log)
        os.environ["DISPLAY"] = ":%d" % self.number
        wait_for(lambda: self.xvfb.poll() is not None or
                 subprocess.run(["xdpyinfo"], capture_output=True).returncode == 0, what="Xvfb")
        if self.xvfb.poll() is not None:
            raise AssertionError("Xvfb exited (status %s)" % self.xvfb.returncode)
        return self

    def start_tray(self):
        self.trayer = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                        "--width", "120", "--height", str(TRAY_HEIGHT), "--SetDockType", "true",
                                        "--transparent", "false"], stdout=self.log, stderr=self.log)
        wait_for(lambda: '"panel"' in self.tree(), what="trayer's panel")

    def stop_tray(self):
        if self.trayer:
            stop_process(self.trayer)
        self.trayer = None

    def stop(self):
        self.stop_tray()
        stop_process(self.xvfb)
        self.xvfb = None

    def tree(self):
        return run("xwininfo", "-root", "-tree", check=False)

    def screenshot(self, path):
        run("import", "-window", "root", path)
        return Screenshot(path)

    def mouse_away(self):
        """The pointer where no window is, so that no button shows its hover colour."""
        run("xdotool", "mousemove", "0", str(self.size[1] - 1))

    def click(self, x, y, button=1):
        run("xdotool", "mousemove", str(x), str(y), "click", str(button))

    def type(self, text):
        """Types into the widget with the keyboard focus, as a user does (Cyrillic letters included)."""
        self.map_letters(text)
        run("xdotool", "type", "--delay", "40", text)

    def map_letters(self, text):
        """Puts the text's letters that the keyboard map lacks onto free key codes, for good. Left to itself,
        xdotool maps each such letter onto a spare key code for one key press and maps it back at once, and a
        program that fetches the new keyboard map a moment later can read the press as another letter."""
        missing = sorted({c for c in text if ord(c) > 0x7E} - self.mapped)
        if not missing:
            return
        free = [line.split()[1] for line in run("xmodmap", "-pke").splitlines() if len(line.split()) == 3]
        if len(free) < len(missing):
            raise AssertionError("no free key codes for %r" % missing)
        mappings = ["keycode %s = U%04X" % (code, ord(c)) for code, c in zip(free, missing)]
        run("xmodmap", *[arg for mapping in mappings for arg in ("-e", mapping)])
        self.mapped |= set(missing)

    def key(self, *names):
        run("xdotool", "key", "--delay", "40", *names)

    def drag(self, start, end, steps=5):
        run("xdotool", "mousemove", str(start[0]), str(start[1]), "mousedown", "1")
        for i in range(1, steps + 1):
            run("xdotool", "mousemove", str(start[0] + (end[0] - start[0]) * i // steps),
                str(start[1] + (end[1] - start[1]) * i // steps))
        run("xdotool", "mouseup", "1")


class Screenshot:
    """The pixels of a screenshot, read once through ImageMagick as a binary PPM."""

    def __init__(self, path):
        self.path = path
        data = subprocess.run(["convert", path, "-depth", "8", "ppm:-"], capture_output=True, check=True).stdout
        match = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
        self.width, self.height = int(match.group(1)), int(match.group(2))
        self.pixels = data[match.end():]

    def pixel(self, x, y):
        offset = 3 * (y * self.width + x)
        return tuple(self.pixels[offset:offset + 3])

    def count(self, colour, box, tolerance=8):
        """How many pixels of the box (x, y, width, height) have the colour."""
        x0, y0, w, h = box
        return sum(1 for y in range(y0, y0 + h) for x in range(x0, x0 + w)
                   if close(self.pixel(x, y), colour, tolerance))


def close(colour, expected, tolerance=8):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


class Window:
    def __init__(self, wid, x, y, width, height):
        self.id, self.x, self.y, self.width, self.height = wid, x, y, width, height

    def at(self, x, y):
        """Screen coordinates of a point of the window."""
        return self.x + x, self.y + y

    def __repr__(self):
        return "Window(%s, %dx%d+%d+%d)" % (self.id, self.width, self.height, self.x, self.y)


def visible_windows(program=PROGRAM):
    out = run("xdotool", "search", "--onlyvisible", "--class", program, check=False)
    windows = []
    for wid in out.split():
        geometry = dict(line.split("=", 1) for line in run("xdotool", "getwindowgeometry", "--shell", wid,
                                                          check=False).split())
        if geometry:
            windows.append(Window(wid, int(geometry["X"]), int(geometry["Y"]), int(geometry["WIDTH"]),
                                  int(geometry["HEIGHT"])))
    return windows


def trust_test_ca(home):
    """The web engine reads neither /etc/ssl/certs nor Qt's store: it trusts what the NSS database of the user's
    HOME trusts. The sandbox's test CA goes there, as README tells a distributor for the real one."""
    nssdb = os.path.join(home, ".pki", "nssdb")
    if os.path.exists(os.path.join(nssdb, "cert9.db")):
        return
    os.makedirs(nssdb, exist_ok=True)
    run("certutil", "-d", "sql:" + nssdb, "-A", "-t", "C,,", "-n", "dnsagent sandbox test CA", "-i",
        os.path.join(os.environ["DNSAGENT_TEST_CA"], "ca.pem"))


ENGINE_MODULE = "libdnsagent_cabinet.so"
ENGINE_HOST = "dnsagentcabinet"


class DesktopProgram:
    """A copy of the real dnsagentgui in a directory of its own, started directly as root (as the sudo rule
    starts it) with a private HOME, on the display."""

    def __init__(self, workdir, directory=None):
        self.dir = directory or os.path.join(workdir, "gui")
        os.makedirs(self.dir, exist_ok=True)
        self.binary = os.path.join(self.dir, PROGRAM)
        shutil.copy2(os.environ["DNSAGENTGUI_BIN"], self.binary)
        # The web engine's host, which the program starts from its own directory, and the module the host loads.
        for name in (ENGINE_HOST, ENGINE_MODULE):
            shutil.copy2(os.path.join(os.path.dirname(os.environ["DNSAGENTGUI_BIN"]), name), self.dir)
        self.home = os.path.join(workdir, "home")
        os.makedirs(self.home, exist_ok=True)
        trust_test_ca(self.home)
        self.settings_path = os.path.join(self.dir, "settings.conf")
        self.stderr_path = os.path.join(self.dir, "stderr.txt")
        self.process = None
        self.last_icon_click = 0.0
        self.env = {}  # added to the program's environment

    def write_settings(self, text):
        with open(self.settings_path, "w") as f:
            f.write(text)

    def read_settings(self):
        try:
            with open(self.settings_path) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def environment(self):
        env = {key: value for key, value in os.environ.items() if not key.startswith("QT_")}
        env.update(HOME=self.home, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=os.path.join(self.home, "runtime"))
        env.update(self.env)
        # Under the sanitizers: the program hosts the web engine, which unloads modules of its own before the
        # exit, so that their leaks have stacks no suppression can name. Memory errors and undefined behaviour
        # are still reported; leaks of the desktop program's classes are checked by their widget tests.
        if "ASAN_OPTIONS" in env:
            env["ASAN_OPTIONS"] += ":detect_leaks=0"
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        return env

    def start(self):
        env = self.environment()
        self.stderr = open(self.stderr_path, "ab")
        self.process = subprocess.Popen([self.binary], cwd=self.dir, env=env, stdout=self.stderr, stderr=self.stderr)
        wait_for(lambda: "START APP" in self.output() or self.process.poll() is not None, what=PROGRAM + " start")
        if self.process.poll() is not None:
            raise AssertionError("%s exited at start (status %s):\n%s" % (PROGRAM, self.process.returncode,
                                                                        self.output()))

    def second_start(self, **env):
        """Starts the program once more, as a user does from the menu; returns its exit status."""
        return subprocess.run([self.binary], cwd=self.dir, env=dict(self.environment(), **env),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30).returncode

    def stop(self):
        stop_process(self.process)
        self.process = None

    def running(self):
        return self.process is not None and self.process.poll() is None

    def output(self):
        return program_output(self.dir, self.stderr_path)

    def engine_hosts(self):
        """The cabinet's engine hosts the program runs: its children named dnsagentcabinet."""
        if not self.running():
            return []
        hosts = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        stat = f.read()
                except OSError:
                    continue
                name, rest = stat.split("(", 1)[1].rsplit(")", 1)
                if name == ENGINE_HOST and int(rest.split()[1]) == self.process.pid:
                    hosts.append(int(entry))
        return hosts

    def tray_icon(self):
        """The icon's window in the tray (a 22-pixel square at the top of the screen), or None."""
        icons = [w for w in visible_windows() if w.y < TRAY_HEIGHT and w.width <= TRAY_HEIGHT]
        return icons[0] if icons else None

    def window(self):
        """The main window while it is shown (500 x 600, or 950 x 618 with the cabinet), or None."""
        windows = [w for w in visible_windows() if (w.width, w.height) in ((500, 600), (950, 618))]
        return windows[0] if windows else None

    def other_windows(self):
        """The program's visible windows that are neither the tray icon nor the main window: the notice."""
        icon, main = self.tray_icon(), self.window()
        return [w for w in visible_windows() if w.id not in (icon and icon.id, main and main.id)]

    def wait_tray_icon(self, shown=True, timeout=20):
        # The icon the wait saw: asked again, one X request of the look-up may fail for a moment on a busy machine.
        seen = []

        def check():
            seen[:] = [self.tray_icon()]
            return (seen[0] is not None) == shown
        wait_for(check, timeout=timeout, what="the tray icon " + ("shown" if shown else "gone"))
        return seen[0]

    def wait_window(self, shown=True, timeout=20):
        # The window the wait saw: asked again, a window that is being laid out may not match for a moment.
        seen = []

        def check():
            seen[:] = [self.window()]
            return (seen[0] is not None) == shown
        wait_for(check, timeout=timeout, what="the window " + ("shown" if shown else "hidden"))
        return seen[0]

    def click_tray_icon(self, display, button=1):
        icon = self.wait_tray_icon()
        # Two clicks on the icon within Qt's double-click interval (400 ms) are a double click, which the tray
        # ignores: a user's second click comes later.
        time.sleep(max(0.0, self.last_icon_click + DOUBLE_CLICK_S - time.monotonic()))
        display.click(icon.x + icon.width // 2, icon.y + icon.height // 2, button)
        self.last_icon_click = time.monotonic()


def settings_coord(text):
    """The "x" and "y" of the group "coord" in a settings.conf text, as integers (None when absent)."""
    coord, group = {}, None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("["):
            group = line.strip("[]")
        elif group == "coord" and "=" in line:
            key, value = line.split("=", 1)
            coord[key.strip()] = int(value.strip())
    return coord.get("x"), coord.get("y")


def check_page(test, shot, window, body_points=((20, 590), (480, 590))):
    """The look every 500 x 600 page shares: the white 100-pixel header (away from the logo, the name and the
    close button), its close button, and the grey body at the given window points."""
    for x, y in ((10, 10), (300, 50), (490, 95), (250, 5)):
        test.assertTrue(close(shot.pixel(*window.at(x, y)), WHITE), "header at %d,%d: %s" % (x, y, shot.pixel(
            *window.at(x, y))))
    test.assertGreater(shot.count((0x80, 0x80, 0x80), (window.x + 430, window.y + 35, 29, 29), tolerance=60), 10,
                       "the close button's cross")
    for x, y in body_points:
        test.assertTrue(close(shot.pixel(*window.at(x, y)), BODY_GREY), "body at %d,%d: %s" % (x, y, shot.pixel(
            *window.at(x, y))))


class DesktopTestCase(AgentTestCase):
    """The real service (not yet started), the stand-in web API, a usable network (a veth pair, and the
    stand-in cabinet answering), Xvfb with trayer (unless tray is false), and the desktop program (not yet
    started)."""

    tray = True
    web_api = True

    def setUp(self):
        super().setUp()
        if os.path.exists(CONTROL_SOCKET):
            os.unlink(CONTROL_SOCKET)  # left by the service of an earlier test
        remove_links()
        add_veth_pair()
        self.addCleanup(remove_links)
        self.display = Display().start()
        self.addCleanup(self.display.stop)
        if self.tray:
            self.display.start_tray()
        self.gui = DesktopProgram(self.workdir)
        self.artifacts = artifacts_dir(self.id().split(".", 1)[-1])
        self.shots = 0

    def tearDown(self):
        if self.display.xvfb:
            self.display.screenshot(os.path.join(self.artifacts, "last.png"))
        if self.gui.running():
            self.gui.stop()
        with open(os.path.join(self.artifacts, "dnsagentgui.log"), "w") as f:
            f.write(self.gui.output())
        super().tearDown()

    def shot(self, name, ready=lambda shot: True, timeout=15):
        """A screenshot of the whole display, kept as an artefact of the run, taken once ready(shot) holds (the
        program repaints on its own time); the last one is returned when it never does. The pointer is moved
        away first, so that no button shows its hover colour."""
        self.display.mouse_away()
        self.shots += 1
        path = os.path.join(self.artifacts, "%02d-%s.png" % (self.shots, name))
        deadline = time.monotonic() + timeout
        while True:
            shot = self.display.screenshot(path)
            if ready(shot) or time.monotonic() > deadline:
                return shot
            time.sleep(0.2)
