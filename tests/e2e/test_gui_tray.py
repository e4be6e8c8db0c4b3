"""The desktop program as a user meets it, under Xvfb with trayer as the system tray, against the real
service: the tray icon follows the service, a click shows the window where it was left, the top band drags
it, and closing hides it in the tray with a notice; a second start brings the window forward. Without a tray
the window stands in for the icon: shown at the connection, minimized instead of hidden."""
import os
import subprocess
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

    def test_a_second_start_brings_the_hidden_window_forward(self):
        self.gui.write_settings("[coord]\nx=200\ny=120\n")
        self.agent.start()
        self.gui.start()
        self.gui.wait_tray_icon()
        self.assertIsNone(self.gui.window())
        # From the menu: the desktop's launch id goes on to the window, which answers the launch with it.
        launch_id = "menu/Агент/4242-0-host_TIME123456"
        self.assertEqual(self.gui.second_start(DESKTOP_STARTUP_ID=launch_id), 0)
        window = self.gui.wait_window()
        self.assertEqual((window.x, window.y), (200, 120))
        self.assertIn("SECONDSTART: second start: window forward", self.gui.output())
        self.assertIn("SECONDSTART: with the launch's id", self.gui.output())
        prop = subprocess.run(["xprop", "-id", window.id, "-notype", "_NET_STARTUP_ID"], capture_output=True,
                              text=True, check=True, env=dict(os.environ, LC_ALL="C.UTF-8")).stdout
        self.assertEqual(prop.strip(), '_NET_STARTUP_ID = "%s"' % launch_id)

    def test_a_display_that_cannot_be_opened_ends_the_program_with_one_line(self):
        env = dict(self.gui.environment(), DISPLAY=":97")
        result = subprocess.run([self.gui.binary], cwd=self.gui.dir, env=env, capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(result.returncode, 1)
        lines = result.stderr.strip().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith('dnsagentgui: cannot open the display ":97"'), lines)
        self.assertIn("xhost +si:localuser:root", lines[0])


class WithoutTray(DesktopTestCase):
    tray = False

    def test_the_window_stands_in_for_the_icon_until_a_tray_comes(self):
        self.gui.write_settings("[coord]\nx=200\ny=120\n")
        self.agent.start()
        self.gui.start()
        # Shown at the connection, where it was left, without a click.
        window = self.gui.wait_window()
        self.assertEqual((window.x, window.y, window.width, window.height), (200, 120, 500, 600))
        shot = self.shot("no-tray-sign-in", lambda s: close(s.pixel(*window.at(250, 590)), BODY_GREY))
        check_page(self, shot, window, body_points=((20, 150), (480, 590), (250, 590)))

        # The close button minimizes (a window manager would iconify it; there is none here, so it stays on the
        # screen) and shows no notice.
        self.display.click(*window.at(444, 49))
        wait_for(lambda: "TRAY: no system tray: window minimized" in self.gui.output(), what="the minimizing")
        self.assertIsNotNone(self.gui.window())
        self.assertEqual(self.gui.other_windows(), [])
        # A second start ends at once, having asked the running program.
        self.assertEqual(self.gui.second_start(), 0)
        wait_for(lambda: "SECONDSTART: second start: window forward" in self.gui.output(), what="the request")
        self.assertIsNotNone(self.gui.window())

        # A tray comes: the icon shows and closing hides the window into it, with the notice.
        self.display.start_tray()
        wait_for(lambda: "TRAY: system tray came" in self.gui.output(), what="the tray noticed")
        self.gui.wait_tray_icon()
        self.display.click(*self.gui.window().at(444, 49))
        self.gui.wait_window(shown=False)
        wait_for(self.gui.other_windows, what="the notice")

        # The tray goes while the window is hidden in it: the window comes back (minimized) instead of being lost.
        self.display.stop_tray()
        wait_for(lambda: "TRAY: system tray gone" in self.gui.output(), what="the tray's end noticed")
        again = self.gui.wait_window()
        self.assertEqual((again.x, again.y), (200, 120))
        self.assertTrue(self.gui.running())


if __name__ == "__main__":
    unittest.main()
