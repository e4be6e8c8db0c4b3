"""The sign-in as a user goes through it, for the desktop tests: window coordinates of the login and PIN screens,
what they show from their pixels, and the typing and clicking that signs in."""
import base64
import os
import stat
import sys

sys.path.insert(0, os.path.dirname(__file__))
from harness import RESOLV_CONF, wait_for  # noqa: E402
from desktop import BODY_GREY, BUTTON_BLUE, BUTTON_FOCUSED, WHITE, DesktopTestCase, close  # noqa: E402

LOGIN = "ivan@example.test"
PASSWORD = "Пароль:ёж 42"  # Cyrillic letters and a colon: only the first colon separates login and password
PIN = "4711"
TOKEN = 5005
RED = (0xC6, 0x1F, 0x1F)  # the status line

# Window coordinates (the body starts at y 100).
LOGIN_CARD = (250, 267)
PASSWORD_CARD = (200, 339)  # clear of the eye
SECOND_CARD = (250, 339)  # the PIN's confirmation in create mode
SECOND_CARD_EDGE = (386, 339)  # clear of its caption: white in create mode, the body's grey in enter mode
EYE = (358, 329, 20, 20)
LOGIN_BUTTON = (120, 455)  # clear of its text
LOGIN_STATUS = (106, 379, 288, 42)
CREATE_BUTTON = (120, 458)
ENTER_BUTTON = (120, 386)
ENTER_STATUS = (106, 307, 288, 19)
OVERLAY_POINT = (20, 150)  # the body's grey, or white under the busy overlay
CABINET_SIZE = (950, 618)


def blue(pixel):
    return close(pixel, BUTTON_BLUE, 8) or close(pixel, BUTTON_FOCUSED, 8)


def user_data(login, password):
    return base64.b64encode((login + ":" + password).encode()).decode()


class SignInTestCase(DesktopTestCase):
    """The service, the stand-in web API with one account, and what a user does to sign in."""

    def setUp(self):
        super().setUp()
        if os.path.lexists(RESOLV_CONF):
            os.unlink(RESOLV_CONF)
        with open(RESOLV_CONF, "w") as f:
            f.write("nameserver 127.0.0.53\n")
        self.accounts = {LOGIN: {"password": PASSWORD, "profile_id": 77, "agent_limit": 2}}
        self.webapi.configure(accounts=self.accounts, next_token=TOKEN)

    # What the window shows, from its pixels.

    def at(self, shot, point):
        return shot.pixel(*self.window.at(*point))

    def idle(self, shot):
        return close(self.at(shot, OVERLAY_POINT), BODY_GREY)

    def login_shown(self, shot):
        x, y, w, h = EYE
        eye = shot.count(WHITE, (self.window.x + x, self.window.y + y, w, h), tolerance=30)
        return self.idle(shot) and blue(self.at(shot, LOGIN_BUTTON)) and eye < w * h - 20

    def create_shown(self, shot):
        return (self.idle(shot) and blue(self.at(shot, CREATE_BUTTON)) and close(self.at(shot, SECOND_CARD_EDGE), WHITE)
                and not self.login_shown(shot))

    def enter_shown(self, shot):
        return (self.idle(shot) and blue(self.at(shot, ENTER_BUTTON)) and
                close(self.at(shot, SECOND_CARD_EDGE), BODY_GREY))

    def red(self, shot, box):
        x, y, w, h = box
        return shot.count(RED, (self.window.x + x, self.window.y + y, w, h), tolerance=70)

    def wait_screen(self, name, ready, timeout=30):
        shot = self.shot(name, ready, timeout=timeout)
        self.assertTrue(ready(shot), "%s not shown (%s)" % (name, shot.path))
        return shot

    # What a user does.

    def start_and_open(self):
        """Both programs started, and the window opened from the tray icon."""
        self.agent.start()
        self.gui.start()
        return self.open_window()

    def open_window(self):
        self.gui.click_tray_icon(self.display)
        self.window = self.gui.wait_window()
        return self.window

    def click(self, point, button=1):
        self.display.click(*self.window.at(*point), button=button)

    def type_into(self, point, text):
        self.click(point)
        self.display.type(text)

    def log_in(self, login=LOGIN, password=PASSWORD):
        self.type_into(LOGIN_CARD, login)
        self.display.key("Return")  # on to the password
        self.display.type(password)
        self.display.key("Return")

    def create_pin(self, pin=PIN):
        self.wait_screen("create", self.create_shown)
        self.type_into((250, 267), pin)
        self.type_into(SECOND_CARD, pin)
        self.display.key("Return")

    def enter_pin(self, pin=PIN):
        self.wait_screen("enter", self.enter_shown)
        self.type_into((250, 267), pin)
        self.display.key("Return")

    def first_sign_in(self):
        """From the login screen: the e-mail and the password, a new PIN, and the PIN."""
        self.wait_screen("login", self.login_shown)
        self.log_in()
        self.create_pin()
        self.enter_pin()

    def cabinet_shown(self):
        return wait_for(lambda: (lambda w: w if w and (w.width, w.height) == CABINET_SIZE else None)(self.gui.window()),
                        timeout=60, what="the cabinet page")

    def devices(self):
        return self.webapi.state().get("accounts", {}).get(LOGIN, {}).get("devices", [])

    def check_settings_hold_no_secret(self):
        text = self.gui.read_settings()
        for secret in (LOGIN, PASSWORD, "Пароль", "ivan", user_data(LOGIN, PASSWORD),
                       user_data(LOGIN, PASSWORD).rstrip("=")[:16]):
            self.assertNotIn(secret, text)
        self.assertEqual(stat.S_IMODE(os.stat(self.gui.settings_path).st_mode), 0o600)
