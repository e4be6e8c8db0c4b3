"""The cabinet page as a user meets it, under Xvfb with trayer and the real web engine, against the real service
and the stand-in cabinet site: the start page signed in with the Authorization header once and the session
cookie after that; a link to another site back to the start page; the home button during a cabinet navigation;
an expired session, a cabinet address that leads to another origin and changed credentials signing out, with
the header never reaching the other origin; the update button; and the session across a SIGTERM."""
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import (LOCAL_NAME_SERVER_LINE, PUBLIC_NAME_SERVER_LINE, read_resolv_conf, wait_for,  # noqa: E402
                     wait_resolv_conf)
from signin import CABINET_SIZE, LOGIN, TOKEN, SignInTestCase  # noqa: E402

SITE_GREEN = (0x20, 0xA0, 0x60)  # the stand-in cabinet's background
ELSEWHERE = "https://cloud.test:8443/landing"

# Window coordinates of the cabinet page (the view starts at y 138) and of the stand-in site's links in it.
VIEW_BELOW_LINKS = (0, 400, 950, 200)
PAGE_LINK, FILES_LINK, EXPIRED_LINK, AWAY_LINK, SLOW_LINK = ((100 + 180 * i, 238) for i in range(5))
HOME_BUTTON = (84, 119)
LOGOUT_BUTTON = (846, 49)
UPDATE_BUTTON = (791, 53)
UPDATE_ICON = (778, 40, 27, 27)
REMIND_LATER = (250, 527)  # on the update page
NO_NEWER = {"current": 10000, "name": "dnsagent_0.1.0_amd64.deb", "checksum": "0" * 32}  # 0.1.0, the own version
NEWER = dict(NO_NEWER, current=20000)


class Cabinet(SignInTestCase):
    # What the site and the other origin saw.

    def site_log(self):
        return [r for r in self.webapi.state().get("cabinet", {}).get("log", []) if r["engine"]]

    def starts(self):
        """The engine's requests for the cabinet's start page (the service's probes of it are not the engine's)."""
        return [r for r in self.site_log() if r["path"] == "/cabinet/"]

    def next_start(self, count):
        """Waits for the start page's request number count + 1 and returns it."""
        return wait_for(lambda: len(self.starts()) > count and self.starts()[count], timeout=60,
                        what="start page request %d" % (count + 1))

    def elsewhere(self):
        return self.webapi.state().get("elsewhere", [])

    def reconfigure(self, **config):
        """A new stand-in config that keeps the accounts with their registered devices."""
        accounts = self.webapi.state().get("accounts", {})
        for login, account in accounts.items():
            account["password"] = self.accounts[login]["password"]
        self.accounts = accounts
        self.webapi.configure(accounts=accounts, next_token=TOKEN, **config)

    # What the user sees.

    def page_window(self, size):
        return wait_for(lambda: (lambda w: w if w and (w.width, w.height) == size else None)(self.gui.window()),
                        timeout=60, what="the window at %dx%d" % size)

    def content_shown(self, shot):
        x, y, w, h = VIEW_BELOW_LINKS
        return shot.count(SITE_GREEN, (self.window.x + x, self.window.y + y, w, h), tolerance=12) > w * h * 3 // 4

    def wait_content(self, name):
        self.window = self.page_window(CABINET_SIZE)
        return self.wait_screen(name, self.content_shown, timeout=60)

    def wait_login_screen(self, name):
        self.window = self.page_window((500, 600))
        return self.wait_screen(name, self.login_shown, timeout=60)

    def sign_in(self, name="cabinet"):
        """The login, a new PIN and the PIN, up to the cabinet's page shown."""
        self.first_sign_in()
        return self.wait_content(name)

    def icon(self, shot):
        x, y, w, h = UPDATE_ICON
        return [shot.pixel(*self.window.at(i, j)) for j in range(y, y + h) for i in range(x, x + w)]

    def terminate(self):
        """A SIGTERM, as a log-out or a package upgrade sends it: the program ends by itself, with status 0."""
        self.gui.process.send_signal(signal.SIGTERM)
        try:
            status = self.gui.process.wait(60)
        except subprocess.TimeoutExpired:
            self.fail("dnsagentgui did not end on SIGTERM")
        self.gui.process = None
        self.assertEqual(status, 0)

    def signed_in_still(self):
        self.assertEqual(self.gui.window().width, CABINET_SIZE[0])
        self.assertTrue(read_resolv_conf().endswith(LOCAL_NAME_SERVER_LINE + "\n"))

    def engine_mapped(self, pid):
        with open("/proc/%d/maps" % pid) as f:
            return "libQt5WebEngineCore" in f.read()

    def test_start_page_links_home_and_an_expired_session(self):
        self.start_and_open()
        # The engine's libraries never come into the program: its host, started for the cabinet, has them.
        self.assertEqual(self.gui.engine_hosts(), [])
        self.sign_in()
        self.assertFalse(self.engine_mapped(self.gui.process.pid))
        hosts = self.gui.engine_hosts()
        self.assertEqual(len(hosts), 1)
        self.assertTrue(self.engine_mapped(hosts[0]))
        # Loaded late, the engine finds the shared OpenGL context it needs and does not warn about it.
        self.assertNotIn("AA_ShareOpenGLContexts", self.gui.output())
        # The start page went with the header, once, and set the session cookie.
        first = self.next_start(0)
        self.assertTrue(first["authorization"])
        self.assertEqual(first["user"], LOGIN)
        self.assertEqual(first["cookies"], {})
        self.assertTrue(first.get("session_started"))
        wait_resolv_conf(LOCAL_NAME_SERVER_LINE)

        # A page of the cabinet: the cookie, no header.
        self.click(PAGE_LINK)
        page = wait_for(lambda: [r for r in self.site_log() if r["path"] == "/cabinet/page"], timeout=60,
                        what="the cabinet's page")[0]
        self.assertFalse(page["authorization"])
        self.assertEqual(page["cookies"], {"session": first["session_started"]})
        self.wait_content("page")

        # A link to another site brings back the start page, with the header, and does not sign out.
        count = len(self.starts())
        self.click(FILES_LINK)
        self.assertTrue(self.next_start(count)["authorization"])
        self.wait_content("back-at-the-start")
        self.signed_in_still()

        # The home button in the middle of a cabinet navigation loads the start page, with the header.
        self.click(SLOW_LINK)
        wait_for(lambda: any(r["path"] == "/cabinet/slow" for r in self.site_log()), what="the slow page asked for")
        count = len(self.starts())
        self.click(HOME_BUTTON)
        self.assertTrue(self.next_start(count)["authorization"])
        self.wait_content("home")
        self.signed_in_still()

        # An expired session sends the user out of the cabinet: signed out, "LOGOUT" to the service.
        self.click(EXPIRED_LINK)
        self.wait_login_screen("expired")
        wait_resolv_conf(PUBLIC_NAME_SERVER_LINE)
        # The cookies went with the sign-out: the next opening carries the header alone.
        count = len(self.starts())
        self.sign_in("signed-in-again")
        again = self.next_start(count)
        self.assertTrue(again["authorization"])
        self.assertEqual(again["cookies"], {})

    def test_credentials_never_leave_the_cabinet(self):
        self.start_and_open()
        self.sign_in()

        # A cabinet address that the site redirects to another origin: the engine never asks it, and the user is
        # signed out (leaving the cabinet during a cabinet navigation).
        self.click(AWAY_LINK)
        self.wait_login_screen("away")
        self.assertEqual(self.elsewhere(), [])

        # The start page itself redirected there, with the Authorization header on its request: not sent on.
        self.reconfigure(cabinet={"status": 302, "location": ELSEWHERE})
        self.log_in()
        self.create_pin()
        self.enter_pin()
        self.wait_login_screen("start-redirected-away")
        self.assertGreater(self.webapi.state()["cabinet"]["requests"], 0)
        self.assertEqual(self.elsewhere(), [])

        # Credentials the site no longer takes (the password changed since the sign-in): the login screen.
        self.reconfigure()
        count = len(self.starts())
        self.sign_in("signed-in-again")
        self.assertEqual(self.next_start(count)["user"], LOGIN)
        self.accounts[LOGIN]["password"] = "changed elsewhere"
        self.reconfigure()
        self.click(HOME_BUTTON)
        self.wait_login_screen("password-changed")
        wait_resolv_conf(PUBLIC_NAME_SERVER_LINE)
        self.assertEqual(self.elsewhere(), [])

    def test_update_button_asks_the_service_and_shows_the_answer(self):
        self.reconfigure(linux_supporting=NO_NEWER)
        self.start_and_open()
        before = self.icon(self.sign_in())
        asked = lambda: [c for c in self.webapi.state()["calls"] if c["method"] == "getLinuxSupporting"]  # noqa: E731

        # No newer version: "GETVERSION" reaches the service, which asks the web API; the "false" image again.
        count = len(asked())
        self.click(UPDATE_BUTTON)
        wait_for(lambda: len(asked()) > count, what="the version check")
        self.assertEqual(self.icon(self.shot("no-newer", lambda s: self.icon(s) == before)), before)

        # A newer version: the update page comes forward; postponed, the cabinet shows the "true" image.
        self.reconfigure(linux_supporting=NEWER)
        self.click(UPDATE_BUTTON)
        self.window = self.page_window((500, 600))
        self.shot("offer")
        self.click(REMIND_LATER)
        self.window = self.page_window(CABINET_SIZE)
        shot = self.shot("newer", lambda s: self.icon(s) != before)
        self.assertNotEqual(self.icon(shot), before)

    def test_session_kept_across_a_sigterm_and_gone_after_a_sign_out(self):
        self.start_and_open()
        self.sign_in()
        session = self.next_start(0)["session_started"]
        # Right after the sign-in, before the engine wrote its cookies on its own time.
        self.terminate()
        self.gui.start()
        self.open_window()
        self.enter_pin()
        self.wait_content("after-restart")
        self.assertEqual(self.next_start(1)["cookies"], {"session": session})

        # A sign-out, then a SIGTERM: the next start signs in from the login screen and sends no cookie.
        self.click(LOGOUT_BUTTON)
        self.wait_login_screen("signed-out")
        self.terminate()
        self.gui.start()
        self.open_window()
        self.sign_in("signed-in-again")
        self.assertEqual(self.next_start(2)["cookies"], {})
        self.assertEqual(self.gui.output().count("SIGTERM"), 2)


if __name__ == "__main__":
    unittest.main()
