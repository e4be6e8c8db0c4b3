"""The cabinet's web engine as a root program hosts it, under Xvfb with trayer, against the real service and the
stand-in cabinet site: a hostile cabinet page reaches no other origin, starts no program and is granted nothing,
each refusal logged once with its origin only; and the page discarded while the window is hidden, the engine's
host gone, comes back after the PIN with the session cookie."""
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from desktop import run  # noqa: E402
from harness import wait_for  # noqa: E402
from signin import CABINET_SIZE, TOKEN, SignInTestCase  # noqa: E402

SITE_GREEN = (0x20, 0xA0, 0x60)
VIEW_TOP = 138
# The hostile page's links (tests/standin/webapi.py HOSTILE_LINKS), 200 x 150 each at these view points.
MAIN_LINK, OWN_FRAME_LINK, OTHER_FRAME_LINK = ((x + 100, VIEW_TOP + y + 75) for x, y in ((20, 20), (240, 20),
                                                                                           (460, 20)))
HOME_BUTTON = (84, 119)
CLOSE_BUTTON = (899, 49)
LOGOUT_BUTTON = (846, 49)
# The stand-in cabinet's own pages: its first link and its text field (tests/standin/webapi.py site_page).
PAGE_LINK = (100, 238)
TEXT_FIELD = (750, VIEW_TOP + 215)
PIN_CLOSE_BUTTON = (444, 49)
HEADER = (600, 60)  # the program's header, clear of its buttons
SCROLLER = (170, VIEW_TOP + 280)  # the page's box that scrolls
RECORDER = """#!/bin/sh
echo "uid=$(id -u) $*" >> %s
"""


class CabinetEngine(SignInTestCase):
    def setUp(self):
        super().setUp()
        # A recording xdg-open first in the program's PATH: whatever the engine hands to the desktop lands here.
        bindir = os.path.join(self.workdir, "bin")
        os.makedirs(bindir)
        self.opened = os.path.join(self.workdir, "xdg-open.log")
        with open(os.path.join(bindir, "xdg-open"), "w") as f:
            f.write(RECORDER % self.opened)
        os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
        self.gui.env["PATH"] = bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin")

    def site_log(self):
        return [r for r in self.webapi.state().get("cabinet", {}).get("log", []) if r["engine"]]

    def starts(self):
        return [r for r in self.site_log() if r["path"] == "/cabinet/"]

    def reports(self):
        return self.webapi.state().get("reports", [])

    def page_reports(self):
        """The reports of the hostile page itself, one per load (a frame's script would add its own)."""
        return [r for r in self.reports() if "window" in r]

    def wait_content(self, name):
        self.window = wait_for(lambda: (lambda w: w if w and (w.width, w.height) == CABINET_SIZE else None)(
            self.gui.window()), timeout=60, what="the cabinet page")
        x, y, w, h = 0, 400, 950, 200
        return self.wait_screen(name, lambda shot: shot.count(SITE_GREEN, (self.window.x + x, self.window.y + y, w, h),
                                                              tolerance=12) > w * h * 3 // 4, timeout=60)

    def sign_in(self):
        self.start_and_open()
        self.first_sign_in()
        self.wait_content("cabinet")

    def wait_signed_out(self, name):
        self.window = wait_for(lambda: (lambda w: w if w and (w.width, w.height) == (500, 600) else None)(
            self.gui.window()), timeout=60, what="the login screen")
        self.wait_screen(name, self.login_shown, timeout=60)

    def refusals(self):
        return [line.split("REFUSED ", 1)[1] for line in self.gui.output().splitlines() if "REFUSED " in line]

    def test_hostile_page_reaches_nothing_outside_the_cabinet(self):
        self.webapi.configure(accounts=self.accounts, next_token=TOKEN, cabinet={"hostile": True})
        self.sign_in()
        wait_for(self.page_reports, timeout=60, what="the hostile page's report")
        # Links to an unknown scheme clicked in a frame of the cabinet, in one of the other origin (if it showed)
        # and in the main frame; then the home button, whose load's report comes after every click's effect.
        for point in (OWN_FRAME_LINK, OTHER_FRAME_LINK, MAIN_LINK):
            self.click(point)
            time.sleep(1)
        self.click(HOME_BUTTON)
        wait_for(lambda: len(self.page_reports()) >= 2, timeout=60, what="the second load's report")

        elsewhere = sorted({r["path"] for r in self.webapi.state().get("elsewhere", [])})
        opened = ""
        if os.path.exists(self.opened):
            with open(self.opened) as f:
                opened = f.read()
        print("\nother origin asked for: %s\nxdg-open: %r\nreports: %s\nrefusals: %s" % (
            elsewhere, opened, self.reports(), sorted(set(self.refusals()))), file=sys.stderr)
        self.assertEqual(elsewhere, [])
        self.assertEqual(opened, "")
        for report in self.reports():
            self.assertNotIn("other frame", report)  # the other origin's script never ran
            self.assertNotIn("message", report)  # nor did the data: frame's
            for key in ("window", "window of the cabinet"):
                self.assertEqual(report.get(key), "none", key)
            for key, value in report.items():
                self.assertNotIn(value, ("granted", "opened", "read", "open", "answered"), key)
        downloads = [os.path.join(d, n) for root in (self.gui.home, self.gui.dir)
                     for d, _, names in os.walk(root) for n in names if n.startswith("hostile")]
        self.assertEqual(downloads, [])

        # Every refusal logged with its origin only, once per kind and origin although the page asked twice.
        refusals = self.refusals()
        self.assertIn("frame navigation: https://cloud.test:8443", refusals)
        for kind in ("script", "style", "image", "font", "xhr", "websocket", "media", "prefetch", "permission Geolocation",
                     "permission Notifications", "download"):
            self.assertTrue(any(r.startswith(kind + ":") for r in refusals), kind)
        for line in refusals:
            self.assertNotRegex(line, r"https?://[^ ,]+/", "a path in a log line")
        self.assertEqual(len(refusals), len(set(refusals)), "a refusal logged twice within a minute")

    def test_hidden_page_is_discarded_and_back_after_the_pin_with_the_cookie(self):
        self.sign_in()
        session = wait_for(lambda: self.starts() and self.starts()[0].get("session_started"), timeout=60,
                           what="the session")
        self.assertEqual(len(self.gui.engine_hosts()), 1)
        self.click(CLOSE_BUTTON)
        self.gui.wait_window(shown=False)
        wait_for(lambda: self.gui.engine_hosts() == [], timeout=60, what="the engine's host gone")
        self.assertIn("PAGE DISCARDED", self.gui.output())

        count = len(self.starts())
        self.open_window()
        self.enter_pin()
        self.wait_content("after-hiding")
        again = wait_for(lambda: len(self.starts()) > count and self.starts()[count], timeout=60,
                         what="the start page again")
        self.assertTrue(again["authorization"])
        self.assertEqual(again["cookies"], {"session": session})

        # Hidden at the PIN screen, without a sign-in: the engine made ready there goes again.
        self.click(CLOSE_BUTTON)
        self.gui.wait_window(shown=False)
        self.open_window()
        self.wait_screen("enter", self.enter_shown)
        wait_for(self.gui.engine_hosts, timeout=60, what="the engine's host started at the PIN screen")
        self.click(PIN_CLOSE_BUTTON)
        self.gui.wait_window(shown=False)
        wait_for(lambda: self.gui.engine_hosts() == [], timeout=60, what="the host gone after the PIN screen")

    def test_keys_and_clicks_reach_the_page_and_the_keyboard_comes_back(self):
        self.sign_in()
        # The page is another program's window inside this one: typed into, then a link clicked.
        self.type_into(TEXT_FIELD, "typed-42")
        self.display.key("Return")
        wait_for(lambda: any(r["path"] == "/cabinet/typed?text=typed-42" for r in self.site_log()), timeout=60,
                 what="the typed text sent by the page")
        self.wait_content("typed")
        # Tab moves on to the page's next field, whose Return sends its own form; the wheel scrolls a box.
        self.type_into(TEXT_FIELD, "a")
        self.display.key("Tab")
        self.display.type("tab-7")
        self.display.key("Return")
        wait_for(lambda: any(r["path"] == "/cabinet/tabbed?next=tab-7" for r in self.site_log()), timeout=60,
                 what="the field reached by Tab")
        self.wait_content("tabbed")
        for _ in range(3):
            self.click(SCROLLER, button=5)
        wait_for(lambda: any(r["path"] == "/cabinet/scrolled" for r in self.site_log()), timeout=60,
                 what="the box scrolled by the wheel")
        self.click(PAGE_LINK)
        wait_for(lambda: any(r["path"] == "/cabinet/page" for r in self.site_log()), timeout=60,
                 what="the clicked link")
        # The program's own fields get the keyboard again: signed out, the login and the PINs are typed.
        self.click(LOGOUT_BUTTON)
        self.wait_signed_out("signed-out")
        self.log_in()
        self.create_pin()
        self.enter_pin()
        self.wait_content("signed-in-again")

    def test_a_click_on_the_programs_own_window_takes_the_keyboard_back_from_the_page(self):
        # As on a desktop whose window manager takes activation requests and ignores one for the window it
        # already holds for active (the program's, with the page's window inside it).
        run("xprop", "-root", "-f", "_NET_SUPPORTED", "32a", "-set", "_NET_SUPPORTED", "_NET_ACTIVE_WINDOW")
        self.sign_in()
        self.type_into(TEXT_FIELD, "in")
        self.click(HEADER)
        self.display.type("out")
        self.display.key("Return")
        # Back in the page's field: what it sends holds none of the keys typed after the header's click.
        self.type_into(TEXT_FIELD, "2")
        self.display.key("Return")
        typed = wait_for(lambda: [r["path"] for r in self.site_log() if r["path"].startswith("/cabinet/typed?")],
                         timeout=60, what="the typed text sent by the page")
        self.assertEqual(len(typed), 1, typed)
        self.assertTrue(typed[0].endswith("2") and "out" not in typed[0], typed)

    def test_engine_that_dies_while_shown_leaves_an_empty_page_and_the_next_opening_works(self):
        self.sign_in()
        session = wait_for(lambda: self.starts() and self.starts()[0].get("session_started"), timeout=60,
                           what="the session")
        hosts = self.gui.engine_hosts()
        self.assertEqual(len(hosts), 1)
        os.kill(hosts[0], signal.SIGKILL)
        wait_for(lambda: "THE CABINET'S ENGINE CRASHED" in self.gui.output(), timeout=60, what="the log line")
        # Not started again by itself: the page stays empty, the program answers.
        time.sleep(3)
        self.assertEqual(self.gui.engine_hosts(), [])
        self.assertTrue(self.gui.running())
        self.assertEqual((self.gui.window().width, self.gui.window().height), CABINET_SIZE)

        # The next opening starts a new host, which sends the session cookie the program kept.
        count = len(self.starts())
        self.click(CLOSE_BUTTON)
        self.gui.wait_window(shown=False)
        self.open_window()
        self.enter_pin()
        self.wait_content("after-the-crash")
        again = wait_for(lambda: len(self.starts()) > count and self.starts()[count], timeout=60,
                         what="the start page again")
        self.assertEqual(again["cookies"], {"session": session})
        self.assertEqual(len(self.gui.engine_hosts()), 1)


if __name__ == "__main__":
    unittest.main()
