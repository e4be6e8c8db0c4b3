"""The alert page under Xvfb, from the real service's network check: with loopback only the page says there
is no Internet access, with the stand-in cabinet failing that the cabinet cannot be reached, and the sign-in
page comes back with the network."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from desktop import BODY_GREY, WHITE, DesktopTestCase, check_page, close  # noqa: E402
from test_network import add_veth_pair, remove_links  # noqa: E402

BLUE = (0x1F, 0xAA, 0xEA)  # the alert picture's sky
SENTENCE = (90, 231, 320, 40)
PICTURE = (221, 165, 58, 58)


def box(window, area):
    x, y, w, h = area
    return window.x + x, window.y + y, w, h


def pixels(shot, window, area):
    x, y, w, h = box(window, area)
    return [shot.pixel(x + i, y + j) for j in range(h) for i in range(w)]


class AlertPage(DesktopTestCase):
    def alert_shown(self, window):
        return lambda shot: close(shot.pixel(*window.at(20, 150)), BLUE)

    def sign_in_shown(self, window):
        return lambda shot: close(shot.pixel(*window.at(20, 150)), BODY_GREY)

    def check_alert(self, shot, window):
        check_page(self, shot, window)
        self.assertTrue(close(shot.pixel(*window.at(20, 150)), BLUE))
        # The sentence and the picture, white on the sky.
        self.assertGreater(shot.count(WHITE, box(window, SENTENCE)), 300)
        self.assertGreater(shot.count(WHITE, box(window, PICTURE)), 100)

    def test_alerts_follow_the_network_check_and_the_sign_in_comes_back(self):
        self.agent.start()
        self.gui.start()
        self.gui.click_tray_icon(self.display)
        window = self.gui.wait_window()
        self.check_page_sign_in(window)

        # Loopback only: the service's poll reports no Internet access, and the shown window says so.
        remove_links()
        no_internet = self.shot("no-internet", self.alert_shown(window), timeout=30)
        self.check_alert(no_internet, window)

        # The network is back: the sign-in page returns, the window stays where it is.
        add_veth_pair()
        self.check_page_sign_in(window, timeout=30)

        # The cabinet fails: the other picture and sentence.
        self.webapi.configure(cabinet={"status": 503})
        no_cabinet = self.shot("no-cabinet", self.alert_shown(window), timeout=30)
        self.check_alert(no_cabinet, window)
        self.assertNotEqual(pixels(no_cabinet, window, PICTURE), pixels(no_internet, window, PICTURE))
        self.assertNotEqual(pixels(no_cabinet, window, SENTENCE), pixels(no_internet, window, SENTENCE))

        self.webapi.configure(cabinet={"status": 200})
        self.check_page_sign_in(window, timeout=30)
        self.assertEqual(self.gui.window().id, window.id)

    def test_alert_is_what_a_click_shows_after_the_network_went(self):
        self.agent.start()
        self.gui.start()
        self.gui.wait_tray_icon()
        remove_links()
        self.gui.click_tray_icon(self.display)
        window = self.gui.wait_window()
        # Shown at once on the alert page, or switched to it by the poll that comes while it is shown.
        self.check_alert(self.shot("no-internet", self.alert_shown(window), timeout=30), window)

    def check_page_sign_in(self, window, timeout=15):
        shot = self.shot("sign-in", self.sign_in_shown(window), timeout=timeout)
        check_page(self, shot, window, body_points=((20, 150), (480, 590), (250, 590)))


if __name__ == "__main__":
    unittest.main()
