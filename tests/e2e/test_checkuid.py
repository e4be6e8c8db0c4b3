"""Device registration over the control channel with the real dnsagent and the stand-in web API: the
identity is stored, the next DNS query carries the new token, and no secret reaches a log or an upload."""
import base64
import configparser
import os
import re
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import AgentTestCase, connect_control, dig_short, wait_for  # noqa: E402

LOGIN = "kid@example.test"
PASSWORD = "s3cr:et:pw"  # a colon inside: only the first one separates login and password
TOKEN = 4000000001  # above 2^31: the token is unsigned


def user_data(login, password):
    return base64.b64encode((login + ":" + password).encode()).decode()


class CheckUID(AgentTestCase):
    web_api = True

    def setUp(self):
        super().setUp()
        self.webapi.configure(accounts={LOGIN: {"password": PASSWORD, "profile_id": 77, "agent_limit": 2}},
                              next_token=TOKEN)
        self.agent.start()
        self.client = connect_control()
        self.addCleanup(self.client.close)

    def check_uid(self, data):
        self.client.messages.clear()
        self.client.send("CHECKUID|" + data)

        def answered():
            self.client.read(0.2)
            return [m for m in self.client.messages if m and m.startswith("STATUSCHECKUID|")]
        return wait_for(answered, timeout=30, what="STATUSCHECKUID")[0]

    def identity(self):
        parser = configparser.ConfigParser(interpolation=None)
        parser.optionxform = str
        parser.read(self.agent.settings_path)
        return dict(parser["USER"]) if parser.has_section("USER") else {}

    def test_registration_stores_the_identity_and_the_next_query_carries_the_token(self):
        self.assertEqual(self.check_uid(user_data(LOGIN, PASSWORD)), "STATUSCHECKUID|1")
        device = self.webapi.state()["accounts"][LOGIN]["devices"][0]
        self.assertEqual(self.identity(), {"UID": device["uid"], "TOKEN": str(TOKEN), "PROFILEID": "77"})
        self.assertEqual(stat.S_IMODE(os.stat(self.agent.settings_path).st_mode), 0o600)
        self.assertEqual(self.webapi.state()["nics"][-1]["params"][0], 77)

        self.assertEqual(dig_short("www.example.test"), ["192.0.2.10"])
        seen = [q for q in self.resolver.queries() if q.get("name") == "www.example.test"]
        self.assertEqual(seen[-1]["token"], TOKEN)

        # A second check confirms the stored device: no new registration.
        self.assertEqual(self.check_uid(user_data(LOGIN, PASSWORD)), "STATUSCHECKUID|1")
        self.assertEqual(len(self.webapi.state()["accounts"][LOGIN]["devices"]), 1)

    def test_wrong_password_answers_0_and_keeps_the_identity(self):
        self.assertEqual(self.check_uid(user_data(LOGIN, PASSWORD)), "STATUSCHECKUID|1")
        before = self.identity()
        self.assertEqual(self.check_uid(user_data(LOGIN, "wrong:" + PASSWORD)), "STATUSCHECKUID|0")
        self.assertEqual(self.identity()["UID"], before["UID"])
        self.assertEqual(self.identity()["TOKEN"], before["TOKEN"])

    def test_no_secret_in_any_log_or_upload(self):
        self.check_uid(user_data(LOGIN, PASSWORD))
        self.check_uid(user_data(LOGIN, "wr:ong"))
        self.check_uid("not base64 at all")
        logged = lambda: len(re.findall(r"(?m)^\d{4}-\d\d-\d\d \d\d:", self.agent.output()))  # noqa: E731
        wait_for(lambda: len(self.webapi.uploads()) >= logged(), what="the upload of every line logged")
        written = self.agent.output() + "".join(str(u) for u in self.webapi.uploads())
        for secret in (PASSWORD, "wr:ong", user_data(LOGIN, PASSWORD), user_data(LOGIN, "wr:ong"), "Authorization",
                       "Basic "):
            self.assertNotIn(secret, written)

    def test_password_with_cyrillic_letters_and_a_colon_registers(self):
        # The stand-in takes Basic credentials only in UTF-8, the bytes of the user data.
        login, password = "ivan@example.test", "Пароль:ёж 2"
        self.webapi.configure(accounts={login: {"password": password, "profile_id": 31, "agent_limit": 1}})
        self.assertEqual(self.check_uid(user_data(login, password)), "STATUSCHECKUID|1")
        state = self.webapi.state()
        self.assertEqual(state["rejected"], [])
        self.assertEqual(self.identity()["UID"], state["accounts"][login]["devices"][0]["uid"])
        self.assertEqual(self.identity()["PROFILEID"], "31")


if __name__ == "__main__":
    unittest.main()
