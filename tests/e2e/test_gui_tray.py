"""The desktop program as a user meets it, under Xvfb with trayer as the system tray, against the real
service: the tray icon follows the service, a click shows the window where it was left, the top band drags
it, and closing hides it in the tray with a notice."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import wait_for  # noqa: E402
from desktop import BODY_GREY, DesktopTestCase, check_page, close, settings_coord  # noqa: E402


class TrayAndWindow(DesktopTestCase):
    def test_icon_shows_while_the_service_runs(self):
        self.gui.start()
        wait_for(lambda: "The server was not found." in self.gui.output(), what="the first failed attempt")
        self.assertIsNone(self.gui.tray_icon())
        self.agent.start()
        self.gui.wait_tray_icon()
        self.shot("icon")
        self.agent.stop()
        self.gui.wait_tray_icon(shown=False)
        self.agent.start()
        self.gui.wait_tray_icon()
        log = self.gui.output()
        # One line per outage, whatever the number of attempts.
        self.assertEqual(log.count("The server was not found."), 1, log)
        self.assertEqual(log.count("The server is closed."), 1, log)
        self.assertEqual(log.count("SOCKET: Connected"), 2, log)
        self.assertEqual(log.count("TRAY: show"), 2, log)
        self.assertEqual(log.count("TRAY: hide"), 1, log)
        self.assertTrue(self.gui.running())

    def test_click_shows_the_window_where_it_was_left_and_close_hides_it(self):
        self.gui.write_settings("[coord]\nx=200\ny=120\n")
        self.agent.start()
        self.gui.start()
        self.gui.click_tray_icon(self.display)
        window = self.gui.wait_window()
        self.assertEqual((window.x, window.y, window.width, window.height), (200, 120, 500, 600))
        shot = self.shot("sign-in", lambda s: close(s.pixel(*window.at(250, 590)), BODY_GREY))
        check_page(self, shot, window, body_points=((20, 150), (480, 590), (250, 590)))

        # Dragged by its top band: it follows the pointer, and the end of the drag is saved.
        self.display.drag(window.at(300, 60), window.at(400, 140))
        moved = wait_for(lambda: (lambda w: w if w and (w.x, w.y) == (300, 200) else None)(self.gui.window()),
                         what="the window at the drag's end")
        self.assertEqual(settings_coord(self.gui.read_settings()), (300, 200))
        # Below the band nothing moves.
        self.display.drag(moved.at(250, 300), moved.at(350, 400))
        self.assertEqual((self.gui.window().x, self.gui.window().y), (300, 200))

        # The close button hides the window into the tray, with the notice next to the icon.
        self.display.click(*moved.at(444, 49))
        self.gui.wait_window(shown=False)
        notice = wait_for(self.gui.other_windows, what="the notice")[0]
        icon = self.gui.tray_icon()
        self.shot("notice")
        self.assertLess(abs(notice.x + notice.width - (icon.x + icon.width)), 100, (notice, icon))
        self.assertTrue(self.gui.running())

        # The next click shows it again where it was left.
        self.gui.click_tray_icon(self.display)
        again = self.gui.wait_window()
        self.assertEqual((again.x, again.y), (300, 200))
        # A second click on the icon hides it again.
        self.gui.click_tray_icon(self.display)
        self.gui.wait_window(shown=False)

    def test_context_menu_entry_shows_the_window(self):
        self.agent.start()
        self.gui.start()
        self.gui.click_tray_icon(self.display, button=3)
        menu = wait_for(self.gui.other_windows, what="the context menu")[0]
        self.shot("menu")
        self.display.click(menu.x + menu.width // 2, menu.y + menu.height // 2)
        window = self.gui.wait_window()
        self.assertEqual((window.x, window.y), (0, 0))  # nothing saved yet


if __name__ == "__main__":
    unittest.main()
