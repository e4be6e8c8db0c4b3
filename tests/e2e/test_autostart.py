"""The autostart entry and the sudo rule, kept in place by the real dnsagent, checked with the real tools."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import AgentTestCase, add_account, wait_for  # noqa: E402

ENTRY = "/etc/xdg/autostart/dnsagentgui.desktop"
RULE = "%sudo,%wheel ALL=(root)NOPASSWD:/usr/sbin/dnsagentgui"


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


class Autostart(AgentTestCase):
    def setUp(self):
        super().setUp()
        if not os.path.samefile("/etc/sudoers", os.path.join(os.environ["DNSAGENT_SANDBOX_ETC"], "sudoers")):
            raise AssertionError("/etc is not the sandbox's private copy")

    def test_entry_is_valid_and_comes_back_after_being_deleted(self):
        self.agent.start()
        wait_for(lambda: read(ENTRY), what="autostart entry")
        result = subprocess.run(["desktop-file-validate", ENTRY], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(read(ENTRY), "[Desktop Entry]\nType=Application\nName=dnsagentgui\n"
                                      "Exec=/usr/bin/dnsagentgui\n")
        os.unlink(ENTRY)
        wait_for(lambda: read(ENTRY), what="autostart entry back")

    def test_rule_passes_visudo_and_sudo_lists_it_for_a_permitted_user(self):
        add_account("alice", 2001, groups=("sudo",))
        add_account("mallory", 2002)
        self.agent.start()
        wait_for(lambda: (read("/etc/sudoers") or "").endswith(RULE + "\n"), what="sudo rule")
        check = subprocess.run(["visudo", "-c", "-f", "/etc/sudoers"], capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        listed = subprocess.run(["sudo", "-n", "-l", "-U", "alice"], capture_output=True, text=True).stdout
        self.assertIn("(root) NOPASSWD: /usr/sbin/dnsagentgui", listed)
        other = subprocess.run(["sudo", "-n", "-l", "-U", "mallory"], capture_output=True, text=True).stdout
        self.assertNotIn("dnsagentgui", other)

    def test_administrators_edit_is_kept_simplified_with_the_rule_moved_back_to_the_end(self):
        self.agent.start()
        wait_for(lambda: (read("/etc/sudoers") or "").endswith(RULE + "\n"), what="sudo rule")
        with open("/etc/sudoers", "a") as f:
            f.write("Defaults\t  lecture=never\n# dnsagentgui was here\n")
        expected_tail = "Defaults lecture=never\n" + RULE + "\n"
        wait_for(lambda: read("/etc/sudoers").endswith(expected_tail), what="rules file brushed")
        self.assertEqual(read("/etc/sudoers").count("dnsagentgui"), 1)
        self.assertEqual(os.stat("/etc/sudoers").st_mode & 0o7777, 0o440)

    def test_permitted_users_setting_names_the_rule(self):
        self.agent.write_settings("[ACCESS]\nPERMITTED_USERS=alice, %staff\n")
        self.agent.start()
        wait_for(lambda: (read("/etc/sudoers") or "").endswith(
            "alice,%staff ALL=(root)NOPASSWD:/usr/sbin/dnsagentgui\n"), what="rule for the setting")

    def test_invalid_setting_writes_no_rule(self):
        self.agent.write_settings("[ACCESS]\nPERMITTED_USERS=ALL\n")
        with open("/etc/sudoers", "a") as f:
            f.write(RULE + "\n")
        self.agent.start()
        wait_for(lambda: "dnsagentgui" not in read("/etc/sudoers"), what="old rule removed")
        self.assertIn("not a valid user list", self.agent.output())


if __name__ == "__main__":
    unittest.main()
