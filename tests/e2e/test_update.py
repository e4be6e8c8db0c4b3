"""Updating with the real dnsagent: "GETVERSION", "UPDATE" with its progress, the digest check, and
"COMPLETEUPDATE" installing the stand-in's package with the real dpkg, keeping the desktop program's settings.

dpkg runs for real, so every test runs on a private copy of the system (privatesystem.py).
"""
import hashlib
import os
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import AgentTestCase, connect_control, wait_for  # noqa: E402
from privatesystem import GUI_BIN, STATE_DIR, PrivateSystemCase  # noqa: E402

# What systemd gives a service; dpkg wants the sbin directories on PATH.
SERVICE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
USER_SETTINGS = "[coord]\nx=120\ny=80\n\n[user]\ncheck=kept-by-the-update\n"


def run(*command, **kwargs):
    return subprocess.run(list(command), check=True, capture_output=True, text=True, **kwargs)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return None


def md5(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def build_deb(workdir, package):
    """A real package of about 300 KiB that installs a marker and a default settings.conf for the desktop
    program, and says so from its postinst."""
    root = os.path.join(workdir, package + "-root")
    os.makedirs(os.path.join(root, "DEBIAN"))
    os.makedirs(root + GUI_BIN)
    with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
        f.write("Package: %s\nVersion: 0.2.0\nArchitecture: all\nMaintainer: Test <test@example.test>\n"
                "Description: Update test package\n" % package)
    with open(os.path.join(root, "DEBIAN", "postinst"), "w") as f:
        f.write("#!/bin/sh\necho \"postinst: %s configured\"\n" % package)
    os.chmod(os.path.join(root, "DEBIAN", "postinst"), 0o755)
    with open(root + GUI_BIN + "/marker-" + package, "w") as f:
        f.write("0.2.0\n")
    with open(root + GUI_BIN + "/payload-" + package, "wb") as f:
        f.write(os.urandom(300 * 1024))  # big enough for a transfer with progress
    with open(root + GUI_BIN + "/settings.conf", "w") as f:
        f.write("[coord]\nx=0\n")  # the package's default, which must not replace the user's
    deb = os.path.join(workdir, package + ".deb")
    run("dpkg-deb", "--root-owner-group", "-Zgzip", "--build", root, deb)
    return deb


class Update(PrivateSystemCase, AgentTestCase):
    web_api = True

    def setUp(self):
        super().setUp()
        self.set_env("PATH", SERVICE_PATH)
        self.set_env("INVOCATION_ID", None)
        os.makedirs(GUI_BIN, exist_ok=True)
        with open(GUI_BIN + "/settings.conf", "w") as f:
            f.write(USER_SETTINGS)
        os.chmod(GUI_BIN + "/settings.conf", 0o600)

    def set_env(self, name, value):
        old = os.environ.get(name)
        self.addCleanup(lambda: os.environ.__setitem__(name, old) if old is not None else os.environ.pop(name, None))
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value

    def wait_message(self, client, predicate, what, timeout=20):
        def seen():
            client.read(0.1)
            return [m for m in client.messages if m and predicate(m)]
        return wait_for(seen, timeout=timeout, what=what)

    def update(self, package, name, settings=USER_SETTINGS):
        """Offers the package under name, and drives the service from "GETVERSION" to "COMPLETEUPDATE";
        settings is what the desktop program's settings.conf holds afterwards."""
        deb = build_deb(self.workdir, package)
        self.webapi.configure(linux_supporting={"file": deb, "name": name, "current": 20000})
        self.agent.start()
        client = connect_control()
        self.addCleanup(client.close)
        client.send("GETVERSION")
        self.wait_message(client, lambda m: m == "VERSIONS|0.1.0|0.2.0|1", "VERSIONS")
        self.assertIn("getLinuxSupporting", [c["method"] for c in self.webapi.state()["calls"]])

        client.send("UPDATE")
        self.wait_message(client, lambda m: m in ("DOWNLOADEDSUCCESS", "DOWNLOADEDWRONG"), "the download's end")
        self.assertNotIn("DOWNLOADEDWRONG", client.messages)
        percents = [int(m.split("|")[1]) for m in client.messages if m.startswith("PERCENT|")]
        self.assertTrue(percents)
        self.assertEqual(percents, sorted(percents))
        self.assertEqual(percents[-1], 100)
        self.assertEqual(md5(os.path.join(self.agent.dir, name)), md5(deb))

        client.send("COMPLETEUPDATE")
        status = lambda: subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],  # noqa: E731
                                        capture_output=True, text=True).stdout
        install_log = os.path.join(self.agent.dir, "log", "install.log")
        try:
            wait_for(lambda: status() == "install ok installed", timeout=60, what="dpkg to install " + package)
        except AssertionError as e:
            raise AssertionError("%s\ninstall.log:\n%s\nservice:\n%s" % (e, read(install_log), self.agent.output()))
        # The script puts the user's settings back once dpkg is done, root's and private, and removes the
        # installation's directory with the package.
        wait_for(lambda: read(GUI_BIN + "/settings.conf") == settings and not self.installation_dirs(),
                 what="settings.conf back in place and the installation's directory gone")
        info = os.stat(GUI_BIN + "/settings.conf")
        self.assertEqual((info.st_uid, info.st_gid), (0, 0))
        if settings == USER_SETTINGS:
            self.assertEqual(stat.S_IMODE(info.st_mode), 0o600)
        self.assertEqual(read(GUI_BIN + "/marker-" + package), "0.2.0\n")
        self.assertFalse(os.path.exists(os.path.join(self.agent.dir, name)))

        wait_for(lambda: "postinst: %s configured" % package in (read(install_log) or ""), what="install.log")
        self.assertIn("Unpacking %s" % package, read(install_log))
        return client

    @staticmethod
    def installation_dirs():
        return [n for n in os.listdir(STATE_DIR) if n.startswith("install.")] if os.path.isdir(STATE_DIR) else []

    def test_files_a_user_planted_in_tmp_neither_block_the_update_nor_become_the_settings(self):
        # Where earlier versions kept the package and the desktop settings during the installation.
        name = "dnsagent-e2e-plant_0.2.0_all.deb"
        planted = {os.path.join("/tmp", name): "a user's file\n", "/tmp/settings.conf": "[user]\ncheck=planted\n"}
        for path, text in planted.items():
            with open(path, "w") as f:
                f.write(text)
            os.chown(path, 65534, 65534)
        os.unlink(GUI_BIN + "/settings.conf")  # no settings of the desktop program yet
        self.update("dnsagent-e2e-plant", name, settings="[coord]\nx=0\n")  # the package's own default
        for path, text in planted.items():
            self.assertEqual(read(path), text)
            self.assertEqual(os.stat(path).st_uid, 65534)

    def test_whole_path_installs_the_package_with_dpkg_and_keeps_the_settings(self):
        # A name with blanks, a quote and a command substitution reaches dpkg as one word, run for nothing.
        name = "dnsagent e2e 0.2.0 it's $(touch pwned).deb"
        client = self.update("dnsagent-e2e-update", name)
        self.assertFalse(os.path.exists(os.path.join(self.agent.dir, "pwned")))
        self.assertFalse(os.path.exists("/tmp/pwned"))
        self.assertFalse(os.path.exists("pwned"))
        # A second confirmation starts nothing: no new script is written.
        os.unlink(os.path.join(self.agent.dir, "script.sh"))
        client.send("COMPLETEUPDATE")
        client.send("GETVERSION")  # answered after the confirmation has been handled
        count = len([m for m in client.messages if m.startswith("VERSIONS|")])
        self.wait_message(client, lambda m: m.startswith("VERSIONS|") and
                          len([v for v in client.messages if v.startswith("VERSIONS|")]) > count, "VERSIONS again")
        self.assertFalse(os.path.exists(os.path.join(self.agent.dir, "script.sh")))

    def test_under_systemd_the_script_runs_in_a_scope_of_its_own(self):
        # As under systemd: a private /run with the marker directory, INVOCATION_ID, and a systemd-run that
        # records how it was called before it runs the command, as "systemd-run --scope" does.
        run("mount", "-t", "tmpfs", "run", "/run")
        self.addCleanup(run, "umount", "-l", "/run")
        os.makedirs("/run/systemd/system")
        tools = os.path.join(self.workdir, "tools")
        os.makedirs(tools)
        calls = os.path.join(self.workdir, "systemd-run.calls")
        with open(os.path.join(tools, "systemd-run"), "w") as f:
            f.write("#!/bin/bash\nprintf '%%s\\n' \"$*\" >>'%s'\n"
                    "while [[ $# -gt 0 && $1 != -- ]]; do shift; done\nshift\nexec \"$@\"\n" % calls)
        os.chmod(os.path.join(tools, "systemd-run"), 0o755)
        self.set_env("PATH", tools + ":" + SERVICE_PATH)
        self.set_env("INVOCATION_ID", "0123456789abcdef0123456789abcdef")

        self.update("dnsagent-e2e-scope", "dnsagent-e2e-scope_0.2.0_all.deb")
        with open(calls) as f:
            self.assertEqual(f.read(), "--scope --quiet --collect -- %s\n" % os.path.join(self.agent.dir, "script.sh"))


if __name__ == "__main__":
    unittest.main()
