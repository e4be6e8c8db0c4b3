"""The .rpm beside the .deb: the same files, modes and maintainer steps, and installed and erased with the real
rpm (its own database in the test's directory) with the same checks, and on a layout that merges /usr/sbin into
/usr/bin. See packagetest.py."""
import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import read_resolv_conf  # noqa: E402
from packagetest import (AUTOSTART, DEB_ONLY, PACKAGES, RULE_SUFFIX, SERVICE_BIN, STATE_DIR, SUDOERS,  # noqa: E402
                         PackageTestCase, read, service_pids)

WANTS = "/etc/systemd/system/multi-user.target.wants/dnsagent.service"


class Rpm(PackageTestCase):
    def rpm(self, *args, check=True):
        return self.tool("rpm", "--dbpath", self.dbpath, *args, check=check)

    def setUp(self):
        super().setUp()
        self.dbpath = os.path.join(self.workdir, "rpmdb")
        os.makedirs(self.dbpath)
        self.rpm("--initdb")

    def test_file_list_modes_and_scripts_match_the_deb(self):
        package = PACKAGES["current"]["rpm"]
        listed = {}
        for line in self.rpm("-qp", "--queryformat", "[%{FILEMODES:octal} %{FILEUSERNAME} %{FILEGROUPNAME} "
                             "%{FILENAMES}\n]", package).stdout.splitlines():
            mode, user, group, path = line.split(" ", 3)
            if not stat.S_ISDIR(int(mode, 8)):
                listed[path] = (int(mode, 8), user, group)
        deb = {}
        for line in self.tool("dpkg-deb", "-c", PACKAGES["current"]["deb"]).stdout.splitlines():
            perms, owner, _size, _date, _time, path = line.split(None, 5)
            if not perms.startswith("d"):
                deb[path[1:]] = (perms, owner)
        self.assertEqual(sorted(listed), sorted(set(deb) - set(DEB_ONLY)))
        for path, (mode, user, group) in listed.items():
            self.assertEqual((stat.filemode(mode), "%s/%s" % (user, group)), deb[path], path)

        # The same library of shell functions in every script, and the same steps, but for the purge that only a
        # DEB has.
        control = os.path.join(self.workdir, "control")
        self.tool("dpkg-deb", "-e", PACKAGES["current"]["deb"], control)
        deb_scripts = [read(os.path.join(control, name)) for name in ("postinst", "prerm", "postrm")]
        rpm_scripts = self.rpm("-qp", "--scripts", package).stdout
        library = deb_scripts[0].split("\n\n", 1)[1].split("\ncase ", 1)[0].strip()
        self.assertIn("restore_resolv_conf() {", library)
        self.assertTrue(all(library in script for script in deb_scripts))
        self.assertEqual(rpm_scripts.count(library), 3)
        functions = [line.split("(")[0] for line in library.splitlines() if line.endswith("() {")]

        def steps(*scripts):
            return {f for script in scripts for f in functions if f in script.replace(library, "").split()}
        self.assertEqual(steps(*deb_scripts) - steps(rpm_scripts), {"remove_certificates", "remove_state"})
        self.assertEqual(steps(rpm_scripts) - steps(*deb_scripts), set())
        removal = deb_scripts[2].split("purge)")[0]
        self.assertLessEqual(steps(removal), steps(rpm_scripts.split("postuninstall scriptlet")[1]))

    def test_install_and_erase_with_rpm(self):
        self.assertFalse(os.path.exists(SERVICE_BIN))
        original = read_resolv_conf()
        # On this Debian machine the package's dependencies are not in rpm's database.
        self.rpm("-i", "--nodeps", PACKAGES["current"]["rpm"])
        self.assertEqual(self.rpm("-q", "dnsagent").stdout.strip(),
                         "dnsagent-%s-1.x86_64" % PACKAGES["current"]["version"])
        self.check_layout(self.package_files(), self.rpm("-ql", "dnsagent").stdout.splitlines())
        # Without a running systemd: enabled for a later boot, nothing started, the resolver file noted.
        self.assertTrue(os.path.islink(WANTS))
        self.assertEqual(service_pids(), [])
        self.assertEqual(read(STATE_DIR + "/resolv.conf"), original)

        self.start_service()
        self.check_service_works()
        with_rule = read(SUDOERS)
        self.rpm("-e", "dnsagent")
        self.assertEqual(service_pids(), [])
        self.assertEqual(read_resolv_conf(), original)
        self.assertEqual(read(SUDOERS).splitlines(),
                         [line for line in with_rule.splitlines() if not line.endswith(RULE_SUFFIX)])
        self.tool("visudo", "-c")
        self.assertFalse(os.path.exists(AUTOSTART))
        self.assertFalse(os.path.exists(SERVICE_BIN))
        self.assertFalse(os.path.lexists(WANTS))
        self.assertEqual(self.rpm("-q", "dnsagent", check=False).returncode, 1)

    def test_installs_where_sbin_is_bin(self):
        # As on RPM-style systems that merge /usr/sbin into /usr/bin: a root of its own, without the scripts.
        root = os.path.join(self.workdir, "merged")
        os.makedirs(root + "/usr/bin")
        os.symlink("bin", root + "/usr/sbin")
        merged = ["rpm", "--root", root, "--dbpath", "/var/lib/rpm"]
        self.tool(*merged, "--initdb")
        self.tool(*merged, "-i", "--nodeps", "--noscripts", PACKAGES["current"]["rpm"])
        self.assertEqual(os.listdir(root + "/usr/bin"), ["dnsagentgui"])
        self.tool(*merged, "-V", "--nodeps", "dnsagent")
        self.tool(*merged, "-e", "--noscripts", "dnsagent")
        self.assertEqual(os.listdir(root + "/usr/bin"), [])


if __name__ == "__main__":
    unittest.main()
