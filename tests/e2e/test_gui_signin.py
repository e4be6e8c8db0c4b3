"""The sign-in as a user meets it, under Xvfb with trayer against the real service and the stand-in web API:
e-mail and password typed on the login screen, a PIN created twice and entered once, the service registering
the device, the cabinet page and the machine's lookups through the service tagged with the device's token; the
PIN alone after a restart, with nothing readable in the settings file; the lock-out after three wrong
passwords; the agent limit; the PIN screen usable again when the service goes away during the check; and a short
outage while the user types, which loses nothing typed."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import LOCAL_NAME_SERVER_LINE, getent_hosts, wait_for, wait_resolv_conf  # noqa: E402
from desktop import check_page, close  # noqa: E402
from signin import (ENTER_STATUS, LOGIN, LOGIN_CARD, LOGIN_STATUS, OVERLAY_POINT, PASSWORD, PASSWORD_CARD, PIN,  # noqa: E402
                    TOKEN, SignInTestCase,
                    user_data)


from test_network import add_veth_pair, remove_links  # noqa: E402

ALERT_SKY = (0x1F, 0xAA, 0xEA)


class SignIn(SignInTestCase):
    def test_first_sign_in_then_the_pin_alone_after_a_restart(self):
        self.start_and_open()
        login = self.wait_screen("login", self.login_shown)
        check_page(self, login, self.window)

        self.log_in()
        self.create_pin()
        self.check_settings_hold_no_secret()
        self.enter_pin()
        self.cabinet_shown()
        self.shot("cabinet")

        # The service registered the device with the account's credentials, as the user typed them.
        device = wait_for(self.devices, what="the registered device")[0]
        self.assertEqual(device["token"], TOKEN)
        self.assertEqual([r["reason"] for r in self.webapi.state()["rejected"]], [])
        registrations = [c for c in self.webapi.state()["calls"]
                         if c["method"] == "getLimitedProfile" and c["params"][0] == "" and c["params"][1]]
        self.assertEqual([c["login"] for c in registrations], [LOGIN])
        # "LOGIN" followed: the machine's lookups go through the service, tagged with the device's token.
        wait_resolv_conf(LOCAL_NAME_SERVER_LINE)
        self.assertEqual(getent_hosts("www.example.test"), ["192.0.2.10", "www.example.test"])
        seen = [q for q in self.resolver.queries() if q.get("name") == "www.example.test"]
        self.assertTrue(seen)
        self.assertEqual({q["token"] for q in seen}, {TOKEN})

        # A restart asks for the PIN only; the settings file shows neither the e-mail nor the password.
        self.check_settings_hold_no_secret()
        self.gui.stop()
        self.gui.start()
        self.open_window()
        self.enter_pin()
        self.cabinet_shown()
        self.assertEqual(len(self.devices()), 1)  # the stored device confirmed, none registered anew
        written = self.gui.output()
        for secret in (PASSWORD, user_data(LOGIN, PASSWORD), "Authorization", PIN):
            self.assertNotIn(secret, written)

    def test_a_short_outage_while_typing_keeps_what_was_typed(self):
        self.start_and_open()
        self.wait_screen("login", self.login_shown)
        self.type_into(LOGIN_CARD, LOGIN)
        self.display.key("Return")  # on to the password
        self.display.type(PASSWORD[:4])

        # Loopback only: the alert page comes forward while the user goes on typing; no key presses its close
        # button, which would hide the window into the tray.
        remove_links()
        self.wait_screen("outage", lambda shot: close(self.at(shot, OVERLAY_POINT), ALERT_SKY))
        self.display.key("space")
        self.display.key("Return")
        self.assertIsNotNone(self.gui.window())

        # The network back: the login screen as it was left, the keyboard in the password field.
        add_veth_pair()
        self.wait_screen("back", self.login_shown)
        self.display.type(PASSWORD[4:])
        self.display.key("Return")
        self.wait_screen("create", self.create_shown)
        logins = [c["login"] for c in self.webapi.state()["calls"] if c["method"] == "getLimitedProfile"]
        self.assertEqual(logins, [LOGIN])
        self.assertEqual(self.webapi.state()["rejected"], [])

    def test_three_wrong_passwords_lock_the_button_with_a_countdown(self):
        self.start_and_open()
        before = self.wait_screen("login", self.login_shown)
        x, y, w, h = (106, 431, 288, 48)
        face = lambda shot: [shot.pixel(self.window.x + i, self.window.y + j)  # noqa: E731
                             for j in range(y + 14, y + h - 14) for i in range(x + 100, x + w - 100)]

        def refused(count):
            wait_for(lambda: len(self.webapi.state().get("rejected", [])) == count, timeout=30,
                     what="attempt %d refused" % count)

        self.log_in(password="wrong")
        for attempt in range(1, 4):
            refused(attempt)
            self.wait_screen("wrong-%d" % attempt, lambda s: self.idle(s) and self.red(s, LOGIN_STATUS) > 20)
            if attempt < 3:
                self.click(PASSWORD_CARD)
                self.display.key("Return")
        # The countdown on the locked button: the seconds left replace "Войти" and change each second, and
        # Return in the password field sends nothing meanwhile.
        counting = self.shot("countdown", lambda s: face(s) != face(before), timeout=5)
        self.assertNotEqual(face(counting), face(before))
        self.click(PASSWORD_CARD)
        self.display.key("Return")
        later = self.shot("countdown-later", lambda s: face(s) not in (face(before), face(counting)), timeout=5)
        self.assertNotIn(face(later), (face(before), face(counting)))
        self.assertEqual(len(self.webapi.state()["rejected"]), 3)
        # After 10 s the button reads "Войти" again and takes the next attempt.
        self.assertEqual(face(self.shot("unlocked", lambda s: face(s) == face(before), timeout=15)), face(before))
        self.click(PASSWORD_CARD)
        self.display.key("Return")
        refused(4)

    def test_account_at_its_agent_limit_returns_to_the_login_with_the_message(self):
        self.accounts[LOGIN]["agent_limit"] = 1
        self.accounts[LOGIN]["devices"] = [{"uid": "elsewhere", "token": 1, "profile_id": 77}]
        self.webapi.configure(accounts=self.accounts, next_token=TOKEN)
        self.start_and_open()
        self.first_sign_in()
        shot = self.wait_screen("limit", lambda s: self.login_shown(s) and self.red(s, LOGIN_STATUS) > 60)
        # Three lines of text.
        x, y, w, h = LOGIN_STATUS
        rows = [j for j in range(y, y + h) if self.red(shot, (x, j, w, 1)) > 0]
        self.assertGreater(max(rows) - min(rows), 30, rows)
        settings = self.gui.read_settings()
        self.assertIn("mp=@ByteArray()", settings)
        self.assertIn("userdata=@ByteArray()", settings)
        self.assertEqual(len(self.devices()), 1)

    def test_service_gone_during_the_device_check_leaves_the_pin_screen_usable(self):
        self.start_and_open()
        self.wait_screen("login", self.login_shown)
        self.log_in()
        self.create_pin()
        # The device check's first request is held at the stand-in: the service waits for it.
        self.webapi.configure(accounts=self.accounts, next_token=TOKEN,
                              faults=[{"method": "getLimitedProfile", "kind": "hold", "name": "check", "count": 1}])
        self.enter_pin()
        wait_for(lambda: "check" in self.webapi.state().get("held", []), timeout=30, what="the held device check")
        self.shot("busy", lambda s: not self.idle(s))
        self.agent.stop()

        shot = self.wait_screen("service-gone", lambda s: self.enter_shown(s) and self.red(s, ENTER_STATUS) > 20)
        check_page(self, shot, self.window)
        self.assertIn("NO ANSWER TO THE DEVICE CHECK", self.gui.output())
        # The service back, the same PIN signs in: it was not counted as a wrong one.
        self.webapi.configure(accounts=self.accounts, next_token=TOKEN)
        self.agent.start()
        self.gui.wait_tray_icon()
        self.type_into((250, 267), PIN)
        self.display.key("Return")
        self.cabinet_shown()


if __name__ == "__main__":
    unittest.main()
