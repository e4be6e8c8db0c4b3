"""The .deb with the real dpkg: installation (layout, owners and modes, the unit, the service started as its unit
starts it), removal and purge (the resolver file put back, the sudo rule and the autostart entry gone, the state
files gone), the update to the next version through the service's own "UPDATE" and "COMPLETEUPDATE", the
maintainer scripts under systemd, and lintian. See packagetest.py for the private system they run on."""
import json
import os
import stat
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import (LOCAL_NAME_SERVER_LINE, PUBLIC_NAME_SERVER_LINE, RESOLV_CONF, dig_short,  # noqa: E402
                     read_resolv_conf, wait_for, wait_resolv_conf)
from packagetest import (AUTOSTART, CERT_NAME, DEB_ONLY, GUI_DIR, MENU_ENTRY, MENU_ICONS, PACKAGES,  # noqa: E402
                         RULE_SUFFIX, SERVICE_BIN, SERVICE_DIR, SERVICE_PATH, STATE_DIR, SUDOERS, UNIT, PackageTestCase, read, run,
                         service_pids, sudo_rules, unit_settings, write)

FIREFOX_POLICY = "/etc/firefox/policies/policies.json"
CHROMIUM_POLICY = "/etc/chromium/policies/managed/dnsagent.json"


def library_packages(binary):
    """The Debian packages of the libraries a binary names (NEEDED), as the loader finds them."""
    needed = {line.split("[")[1].rstrip("]") for line in run("readelf", "-d", binary).stdout.splitlines()
              if "(NEEDED)" in line}
    packages = set()
    for line in run("ldd", binary).stdout.splitlines():
        name, _, rest = line.strip().partition(" => ")
        if name in needed and rest:
            path = rest.split(" (")[0]
            # dpkg knows a library by the path its package ships, on either side of the merged /usr.
            for candidate in (path, "/usr" + path, path[len("/usr"):], os.path.realpath(path)):
                owner = run("dpkg-query", "-S", candidate, check=False).stdout
                if owner:
                    packages.add(owner.split(":")[0])
                    break
            else:
                raise AssertionError("no package has " + path)
    return packages


class Deb(PackageTestCase):
    def install(self, package):
        return self.tool("dpkg", "-i", package)

    def check_desktop_program_starts(self, depends):
        """The web engine's helper process comes with a package the dependencies name; the installed program
        starts (offscreen: no display here) and ends on SIGTERM through its event loop, with status 0."""
        helper = run("dpkg-query", "-S", "*/qt5/libexec/QtWebEngineProcess").stdout.split(":")[0]
        self.assertIn(helper, depends)
        home = os.path.join(self.workdir, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, QT_QPA_PLATFORM="offscreen")
        program = subprocess.Popen([GUI_DIR + "/dnsagentgui"], cwd="/", env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            def started():
                logs = os.path.join(GUI_DIR, "log")
                return os.path.isdir(logs) and any("START APP" in (read(os.path.join(logs, n)) or "")
                                                  for n in os.listdir(logs))
            wait_for(lambda: started() or program.poll() is not None, what="the installed dnsagentgui")
            self.assertIsNone(program.poll())
            program.terminate()
            self.assertEqual(program.wait(30), 0)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()

    def check_menu_entry(self):
        """The menu finds the program by its entry, valid for the desktop's menus, with the icon at each size."""
        validate = run("desktop-file-validate", MENU_ENTRY, check=False)
        self.assertEqual((validate.returncode, validate.stdout + validate.stderr), (0, ""))
        entry = dict(line.split("=", 1) for line in read(MENU_ENTRY).splitlines() if "=" in line)
        self.assertEqual((entry["Name"], entry["Exec"], entry["Icon"]), ("Агент", "/usr/bin/dnsagentgui", "dnsagentgui"))
        for icon, size in MENU_ICONS.items():
            head = read(icon, "rb")[:24]
            self.assertEqual((head[:4], struct.unpack(">II", head[16:24])), (b"\x89PNG", (size, size)), icon)

    def status(self):
        return self.tool("dpkg-query", "-W", "-f=${Status} ${Version}", "dnsagent", check=False).stdout

    def test_install_gives_the_layout_and_the_unit_and_the_service_started_as_the_unit_starts_it(self):
        before = read_resolv_conf()
        result = self.install(PACKAGES["current"]["deb"])
        self.assertNotIn("warning", (result.stdout + result.stderr).lower())
        self.assertEqual(self.status(), "install ok installed " + PACKAGES["current"]["version"])
        self.check_layout(self.package_files([DEB_ONLY]), self.tool("dpkg", "-L", "dnsagent").stdout.split("\n")[:-1])
        # Depends: the packages of every library the binaries link, the font and sudo.
        depends = [alternative.split()[0] for entry in self.tool("dpkg-query", "-W", "-f=${Depends}", "dnsagent")
                   .stdout.split(",") for alternative in entry.split("|")]
        binaries = [SERVICE_BIN] + ([GUI_DIR + "/dnsagentgui"] if PACKAGES["gui"] else [])
        for binary in binaries:
            for package in library_packages(binary):
                self.assertIn(package, depends, binary)
        self.assertIn("libqt5core5a", depends)
        self.assertIn("fonts-roboto", depends)
        self.assertIn("sudo", depends)
        self.assertIn("x11-xserver-utils", depends)  # xhost, which the launcher runs
        if PACKAGES["gui"]:
            self.check_desktop_program_starts(depends)
            self.check_menu_entry()

        verify = self.tool("systemd-analyze", "verify", UNIT, check=False)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        self.assertNotIn("dnsagent", verify.stdout + verify.stderr)
        unit = unit_settings()
        self.assertEqual((unit["ExecStart"], unit["Restart"], unit["WantedBy"]),
                         (SERVICE_BIN, "always", "multi-user.target"))
        for forbidden in ("PrivateTmp", "ProtectSystem", "ReadOnlyPaths", "RestrictAddressFamilies"):
            self.assertNotIn(forbidden, unit)
        # Without a running systemd: enabled for a later boot, nothing started, the resolver file noted.
        self.assertEqual(os.readlink("/etc/systemd/system/multi-user.target.wants/dnsagent.service").split("/")[-1],
                         "dnsagent.service")
        self.assertEqual(service_pids(), [])
        self.assertEqual(read(STATE_DIR + "/resolv.conf"), before)

        self.start_service()
        self.check_service_works()

    # Removal, for the resolver file as the machine had it and what the service made of it.
    def test_remove_puts_back_a_plain_file(self):
        self.removal("file", "LOGIN")

    def test_remove_puts_back_a_symbolic_link_as_a_link(self):
        self.removal("link", "LOGIN")

    def test_remove_puts_back_the_file_also_when_signed_out(self):
        self.removal("file", "LOGOUT")

    def test_remove_keeps_a_file_the_administrator_wrote_while_the_service_was_stopped(self):
        self.removal("file", "LOGIN", admin_edit=True)

    def removal(self, kind, state, admin_edit=False):
        """Installs over the given resolver file, runs the service, removes and purges the package."""
        original = "# the machine's own\nsearch lan\nnameserver 127.0.0.2\noptions  edns0\n"
        link = "../run/systemd/resolve/stub-resolv.conf"
        os.unlink(RESOLV_CONF)
        if kind == "link":
            write("/run/systemd/resolve/stub-resolv.conf", original)
            os.symlink(link, RESOLV_CONF)
        else:
            write(RESOLV_CONF, original)
        # An administrator's browser policies, and the file the service keeps of its own while signed in.
        firefox_admin = '{"policies": {"DisableTelemetry": true}}\n'
        os.makedirs("/etc/firefox/policies", exist_ok=True)
        write(FIREFOX_POLICY, firefox_admin)

        self.install(PACKAGES["current"]["deb"])
        self.start_service()
        self.control(state)
        wait_resolv_conf(LOCAL_NAME_SERVER_LINE if state == "LOGIN" else PUBLIC_NAME_SERVER_LINE)
        if state == "LOGIN":
            wait_for(lambda: os.path.exists(CHROMIUM_POLICY), what="the browser policy")
            self.assertIn("DNSOverHTTPS", read(FIREFOX_POLICY))
        self.assertFalse(os.path.islink(RESOLV_CONF))
        wait_for(lambda: sudo_rules(read(SUDOERS)) and os.path.exists(AUTOSTART), what="the rule and the entry")
        certificate = "/etc/ssl/certs/dnsagent-block-page.pem"
        wait_for(lambda: os.path.exists(certificate), what="the block page's certificate")
        self.assertFalse(os.path.lexists(os.path.join("/etc/ssl/certs", CERT_NAME)))
        # The links a rehash of the directory makes (update-ca-certificates runs one).
        subprocess.run(["openssl", "rehash", "/etc/ssl/certs"], check=True, capture_output=True)
        links = [os.path.join("/etc/ssl/certs", n) for n in os.listdir("/etc/ssl/certs")
                 if os.path.islink(os.path.join("/etc/ssl/certs", n))
                 and os.readlink(os.path.join("/etc/ssl/certs", n)) == os.path.basename(certificate)]
        self.assertEqual(len(links), 1, links)
        write(GUI_DIR + "/settings.conf", "[coord]\nx=1\n", 0o600)
        os.makedirs(GUI_DIR + "/log")
        admin_text = "nameserver 192.0.2.53\n"
        if admin_edit:
            self.end_services()
            write(RESOLV_CONF, admin_text)
        with_rule = read(SUDOERS)

        self.tool("dpkg", "-r", "dnsagent")
        self.assertEqual(service_pids(), [])
        if self.service:
            self.service.wait(timeout=30)
        if admin_edit:
            self.assertEqual(read(RESOLV_CONF), admin_text)
        else:
            self.assertEqual(read(RESOLV_CONF), original)
            self.assertEqual(os.readlink(RESOLV_CONF) if os.path.islink(RESOLV_CONF) else None,
                             link if kind == "link" else None)
        # Only the service's rule line is gone; the other lines stay as the service left them.
        self.assertEqual(read(SUDOERS).splitlines(),
                         [line for line in with_rule.splitlines() if not line.endswith(RULE_SUFFIX)])
        self.assertEqual(stat.S_IMODE(os.stat(SUDOERS).st_mode), 0o440)
        self.tool("visudo", "-c")
        self.assertFalse(os.path.exists(AUTOSTART))
        for path in [MENU_ENTRY] + list(MENU_ICONS):
            self.assertFalse(os.path.exists(path), path)
        # The browser policies go, whether the service ran until the removal or not.
        self.assertFalse(os.path.exists(CHROMIUM_POLICY))
        self.assertFalse(os.path.exists("/etc/chromium/policies"))
        self.assertEqual(json.loads(read(FIREFOX_POLICY)), json.loads(firefox_admin))
        # Removal keeps the sign-in and the settings; the resolver file's note is used up.
        self.assertTrue(os.path.exists(SERVICE_DIR + "/settings.conf"))
        self.assertTrue(os.path.exists(GUI_DIR + "/settings.conf"))
        self.assertFalse(os.path.lexists(STATE_DIR + "/resolv.conf"))
        self.assertEqual(self.status().split()[:3], ["deinstall", "ok", "config-files"])

        self.tool("dpkg", "-P", "dnsagent")
        self.assertEqual(self.status(), "")
        gone = ["/opt/dnsagent", "/opt/dnsagentgui", STATE_DIR,
                "/etc/systemd/system/multi-user.target.wants/dnsagent.service", "/etc/systemd/system/dnsagent.service"]
        for path in gone + [certificate] + links:
            self.assertFalse(os.path.lexists(path), path)

    def test_update_through_the_service_installs_the_next_version_and_keeps_both_settings(self):
        current, newer = PACKAGES["current"], PACKAGES["next"]
        self.install(current["deb"])
        service_settings = ("[USER]\nUID=5f1c0e2a-uid\nTOKEN=305419896\nPROFILEID=42\n\n"
                            "[ACCESS]\nPERMITTED_USERS=%sudo\n")
        gui_settings = "[coord]\nx=120\ny=80\n\n[user]\ncheck=kept-by-the-update\n"
        write(SERVICE_DIR + "/settings.conf", service_settings, 0o600)
        write(GUI_DIR + "/settings.conf", gui_settings, 0o600)
        major, minor, patch = (int(p) for p in newer["version"].split("."))
        self.webapi.configure(certificate={"name": CERT_NAME}, linux_supporting={
            "file": newer["deb"], "name": os.path.basename(newer["deb"]),
            "current": major * 100000000 + minor * 10000 + patch})
        self.start_service()
        old_pid = self.service.pid

        client = self.control("GETVERSION")
        self.wait_message(client, lambda m: m == "VERSIONS|%s|%s|1" % (current["version"], newer["version"]),
                          "the offer of the next version")
        client.send("UPDATE")
        done = self.wait_message(client, lambda m: m in ("DOWNLOADEDSUCCESS", "DOWNLOADEDWRONG"), "the download")
        self.assertEqual(done, "DOWNLOADEDSUCCESS")
        settings_before = read(SERVICE_DIR + "/settings.conf")
        client.send("COMPLETEUPDATE")

        install_log = os.path.join(SERVICE_DIR, "log", "install.log")
        try:
            wait_for(lambda: self.status() == "install ok installed " + newer["version"], timeout=120,
                     what="dpkg to install " + newer["version"])
            # The maintainer script restarted the service: a new process runs the new binary.
            wait_for(lambda: [p for p in service_pids() if p != old_pid and
                              os.readlink("/proc/%d/exe" % p) == SERVICE_BIN], timeout=60, what="the new service")
        except AssertionError as e:
            raise AssertionError("%s\ninstall.log:\n%s" % (e, read(install_log)))
        self.service.wait(timeout=30)  # the old one, ended by the maintainer script
        wait_for(lambda: read(GUI_DIR + "/settings.conf") == gui_settings and not os.path.exists("/tmp/settings.conf"),
                 what="the desktop program's settings back in place")
        self.assertEqual(stat.S_IMODE(os.stat(GUI_DIR + "/settings.conf").st_mode), 0o600)
        self.assertIn("Unpacking dnsagent (%s) over (%s)" % (newer["version"], current["version"]), read(install_log))

        client = self.control("GETVERSION")
        self.wait_message(client, lambda m: m == "VERSIONS|%s|%s|0" % (newer["version"], newer["version"]),
                          "the new service's version")
        self.assertEqual(read(SERVICE_DIR + "/settings.conf"), settings_before)
        self.assertIn("UID=5f1c0e2a-uid\nTOKEN=305419896\nPROFILEID=42\n", settings_before)
        self.assertEqual(sudo_rules(read(SUDOERS)), ["%sudo" + RULE_SUFFIX])
        # The new service tags queries with the token it kept.
        self.resolver.clear()
        self.assertEqual(dig_short("www.example.test"), ["192.0.2.10"])
        self.assertEqual([q.get("token") for q in self.resolver.queries()], [305419896])
        # The resolver file's note from the first installation is still the one removal puts back.
        self.assertEqual(read(STATE_DIR + "/resolv.conf"), "nameserver 127.0.0.2\n")

    def test_under_systemd_the_scripts_enable_and_start_restart_on_upgrade_and_stop_on_removal(self):
        # A systemd as the scripts see it: the marker directory and a systemctl that notes each call. A container
        # image's policy-rc.d (exit 101) would forbid every start; the machine played here has none (the file goes
        # from the private overlay over /usr only).
        os.makedirs("/run/systemd/system")
        if os.path.lexists("/usr/sbin/policy-rc.d"):
            os.unlink("/usr/sbin/policy-rc.d")
        tools = os.path.join(self.workdir, "tools")
        calls = os.path.join(self.workdir, "systemctl.calls")
        write(os.path.join(tools, "systemctl"),
              "#!/bin/sh\nprintf '%%s\\n' \"$*\" >>'%s'\ncase \"$*\" in *is-enabled*) echo enabled ;; esac\n"
              "case \"$*\" in *is-active*) exit 3 ;; esac\nexit 0\n" % calls, 0o755)
        path = tools + ":" + SERVICE_PATH

        def step(*command):
            open(calls, "w").close()
            result = subprocess.run(list(command), capture_output=True, text=True, env=dict(os.environ, PATH=path))
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            # What acts on the running manager: reloads of the units and the service's jobs; queries and
            # presets are the helpers' own business.
            return [line.split()[-1] if "daemon-reload" in line else " ".join(line.split()[-2:])
                    for line in read(calls).splitlines()
                    if {"daemon-reload", "start", "restart", "stop"} & set(line.split())]

        # The unit is read again before the service starts on the new binary, and once more after its removal.
        self.assertEqual(step("dpkg", "-i", PACKAGES["current"]["deb"]), ["daemon-reload", "start dnsagent.service"])
        self.assertEqual(step("dpkg", "-i", PACKAGES["next"]["deb"]), ["daemon-reload", "restart dnsagent.service"])
        removal = step("dpkg", "-r", "dnsagent")
        self.assertEqual(removal[0], "stop dnsagent.service")
        self.assertEqual(set(removal[1:]), {"daemon-reload"})
        self.assertTrue(os.path.islink("/etc/systemd/system/dnsagent.service"))  # masked until the purge
        self.assertLessEqual(set(step("dpkg", "-P", "dnsagent")), {"daemon-reload"})
        self.assertFalse(os.path.lexists("/etc/systemd/system/dnsagent.service"))
        self.assertFalse(os.path.lexists("/etc/systemd/system/multi-user.target.wants/dnsagent.service"))


class Lintian(unittest.TestCase):
    def test_no_error_or_warning_is_left_without_an_override(self):
        # With --show-overrides lintian 2.116 exits with 2 even when nothing fails: its findings are read instead.
        result = run("lintian", "--show-overrides", PACKAGES["current"]["deb"], check=False, timeout=600)
        lines = result.stdout.splitlines()
        self.assertEqual([line for line in lines if line[:2] in ("E:", "W:")], [], result.stdout)
        overridden = [line for line in lines if line.startswith("O:")]
        self.assertTrue(overridden, result.stdout + result.stderr)
        self.assertTrue(all("dir-or-file-in-opt [opt/dnsagent" in line for line in overridden), result.stdout)


if __name__ == "__main__":
    unittest.main()
