"""The update page under Xvfb against the real service: a newer version offered by the stand-in web API
brings the page forward, "Обновить" starts the download with the progress rising, "Остановить" stops it, a
failed download returns to the offer, and "Завершить установку" installs the package with the real dpkg on
the sandbox's private overlays, the desktop program's settings kept."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Standin, wait_for  # noqa: E402
from desktop import (BUTTON_BLUE, BUTTON_FOCUSED, LINK_BLUE, PROGRESS_GREEN, WHITE, DesktopProgram, DesktopTestCase,  # noqa: E402
                     check_page, close)
from privatesystem import GUI_BIN, PrivateSystemCase  # noqa: E402
from test_update import SERVICE_PATH, build_deb, read  # noqa: E402

# Window coordinates of the update page's widgets (the body starts at y 100).
UPDATE_BUTTON = (250, 467)
BUTTON_FACE = ((112, 449), (388, 485), (250, 447))  # clear of its text
REMIND = (140, 515, 220, 24)
PROGRESS = (106, 402, 288, 5)
USER_SETTINGS = "[coord]\nx=200\ny=120\n"


class FileServer(Standin):
    """The stand-in file server on files.test (127.0.0.5:80): slow, stalled and missing downloads."""

    script = "fileserver.py"
    name = "fileserver"

    def arguments(self):
        return ["--log", self.log_path]


def area(window, box):
    x, y, w, h = box
    return window.x + x, window.y + y, w, h


class UpdateTestCase(DesktopTestCase):
    def setUp(self):
        super().setUp()
        self.path = os.environ.get("PATH")
        os.environ["PATH"] = SERVICE_PATH  # what systemd gives the service; dpkg wants the sbin directories
        self.addCleanup(os.environ.__setitem__, "PATH", self.path)

    def offer(self, **linux_supporting):
        self.webapi.configure(linux_supporting=dict(current=20000, **linux_supporting))

    def progress(self, shot, window):
        return shot.count(PROGRESS_GREEN, area(window, PROGRESS))

    def remind_shown(self, shot, window):
        return shot.count(LINK_BLUE, area(window, REMIND), tolerance=40) > 40

    def offer_shown(self, window):
        """The offer: "Обновить" and "Напомнить позже", no progress bar."""
        return lambda shot: (self.remind_shown(shot, window) and self.progress(shot, window) == 0 and
                             shot.count(WHITE, area(window, PROGRESS)) == 0)

    def check_update_page(self, shot, window, clicked=True):
        check_page(self, shot, window, body_points=((20, 590), (480, 590), (20, 450)))
        # The button in its blue; once clicked it keeps the focus, shown by the darker blue.
        colour = BUTTON_FOCUSED if clicked else BUTTON_BLUE
        for x, y in BUTTON_FACE:
            self.assertTrue(close(shot.pixel(*window.at(x, y)), colour), shot.pixel(*window.at(x, y)))

    def downloads(self):
        return self.webapi.state().get("downloads", [])

    def start_with_offer(self):
        """Starts the service and the desktop program; the offer brings the update page forward by itself."""
        self.gui.write_settings(USER_SETTINGS)
        self.agent.start()
        self.gui.start()
        window = self.gui.wait_window()
        self.assertEqual((window.x, window.y, window.width, window.height), (200, 120, 500, 600))
        shot = self.shot("offer", self.offer_shown(window))
        self.check_update_page(shot, window, clicked=False)
        self.assertTrue(self.offer_shown(window)(shot))
        return window

    def click_update_button(self, window):
        self.display.click(*window.at(*UPDATE_BUTTON))


class UpdatePage(UpdateTestCase):
    def test_progress_rises_and_stop_returns_to_the_offer(self):
        files = FileServer(self.workdir)
        files.start()
        self.addCleanup(files.stop)
        self.offer(url="http://files.test/slow/dnsagent_0.2.0.deb?size=600000&chunk=6000&pause_ms=250",
                   checksum="0" * 32)
        window = self.start_with_offer()

        self.click_update_button(window)
        first = self.shot("downloading", lambda s: self.progress(s, window) > 0)
        self.check_update_page(first, window)  # "Остановить"
        self.assertFalse(self.remind_shown(first, window))
        started = self.progress(first, window)
        later = self.shot("downloading-later", lambda s: self.progress(s, window) > started)
        self.assertGreater(self.progress(later, window), started)
        self.assertLess(self.progress(later, window), 288 * 5)

        self.click_update_button(window)
        self.check_update_page(self.shot("stopped", self.offer_shown(window)), window)

    def test_failed_download_returns_to_the_offer(self):
        package = os.path.join(self.workdir, "dnsagent_0.2.0.deb")
        with open(package, "wb") as f:
            f.write(os.urandom(200000))
        self.offer(file=package, drop_after=1000)
        window = self.start_with_offer()

        self.click_update_button(window)
        wait_for(lambda: len(self.downloads()) == 1, what="the download")
        self.check_update_page(self.shot("failed", self.offer_shown(window)), window)
        # "Обновить" starts a new download.
        self.click_update_button(window)
        wait_for(lambda: len(self.downloads()) == 2, what="the second download")


class UpdateInstall(PrivateSystemCase, UpdateTestCase):
    def setUp(self):
        super().setUp()
        # Installed as the package installs it: in /opt, settings.conf beside it.
        os.makedirs(GUI_BIN, exist_ok=True)
        self.gui = DesktopProgram(self.workdir, directory=GUI_BIN)

    def test_complete_installs_the_package_and_keeps_the_settings(self):
        package = "dnsagent-e2e-gui"
        self.offer(file=build_deb(self.workdir, package), name=package + "_0.2.0_all.deb")
        window = self.start_with_offer()

        self.click_update_button(window)
        finished = self.shot("finished", lambda s: self.progress(s, window) == 288 * 5)
        self.check_update_page(finished, window)  # "Завершить установку"
        self.assertEqual(self.progress(finished, window), 288 * 5)
        self.assertFalse(self.remind_shown(finished, window))

        self.click_update_button(window)
        status = lambda: subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],  # noqa: E731
                                        capture_output=True, text=True).stdout
        wait_for(lambda: status() == "install ok installed", timeout=60, what="dpkg to install " + package)
        wait_for(lambda: read(GUI_BIN + "/settings.conf") == USER_SETTINGS, what="settings.conf back in place")
        self.assertEqual(read(GUI_BIN + "/marker-" + package), "0.2.0\n")
        self.assertTrue(self.gui.running())
        self.shot("installed")


if __name__ == "__main__":
    unittest.main()
