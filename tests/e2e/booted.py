"""A Debian system booted with systemd inside the sandbox, for the booted-system test.

The tree (scripts/booted-rootfs, cached under /var/cache/dnsagent-tests) is mounted read-only as the lower layer
of an overlay whose upper layer lies on the sandbox's tmpfs, and booted with systemd-nspawn in a network namespace
of its own (loopback and one veth pair whose both ends stay inside). Commands run in it through nsenter on its
PID 1. A reboot ends nspawn with status 133; the same tree then boots again.
"""
import os
import shutil
import subprocess
import time

from harness import wait_for

NSPAWN = ["systemd-nspawn", "-b", "--private-network", "--register=no", "--keep-unit", "--resolv-conf=off",
          "--timezone=off", "--link-journal=no", "--console=read-only"]
REBOOT_STATUS = 133
# What systemd gives a service; dpkg wants the sbin directories.
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class CannotBoot(Exception):
    pass


def check_can_boot():
    """Why no container can boot here, or None."""
    if not shutil.which("systemd-nspawn"):
        return "systemd-nspawn is not installed (package systemd-container)"
    if not os.path.isdir("/sys/fs/cgroup") or not os.access("/sys/fs/cgroup", os.W_OK):
        return "no writable cgroup file system at /sys/fs/cgroup"
    return None


class Booted:
    def __init__(self, rootfs, scratch, name):
        self.dir = os.path.join(scratch, name)
        self.root = os.path.join(self.dir, "root")
        self.console = os.path.join(self.dir, "console.txt")
        for sub in ("root", "upper", "work"):
            os.makedirs(os.path.join(self.dir, sub))
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o", "lowerdir=%s,upperdir=%s,workdir=%s" % (
            rootfs, os.path.join(self.dir, "upper"), os.path.join(self.dir, "work")), self.root], check=True)
        self.nspawn = None
        self.pid1 = None
        self.boots = 0

    def path(self, inside):
        return self.root + inside

    def write(self, inside, text, mode=0o644):
        path = self.path(inside)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def boot(self, timeout=180):
        self.boots += 1
        console = open(self.console, "a")
        console.write("==== boot %d\n" % self.boots)
        console.flush()
        self.nspawn = subprocess.Popen(NSPAWN + ["-D", self.root, "--machine=booted%d" % os.getpid()],
                                       stdin=subprocess.DEVNULL, stdout=console, stderr=console,
                                       start_new_session=True)
        console.close()

        def pid1():
            if self.nspawn.poll() is not None:
                raise CannotBoot("systemd-nspawn ended with status %d:\n%s" % (self.nspawn.returncode,
                                                                              self.console_text()))
            try:
                with open("/proc/%d/task/%d/children" % (self.nspawn.pid, self.nspawn.pid)) as f:
                    children = [int(c) for c in f.read().split()]
            except FileNotFoundError:
                return None
            for child in children:
                try:
                    with open("/proc/%d/comm" % child) as f:
                        if f.read().strip() == "systemd":
                            return child
                except FileNotFoundError:
                    pass
            return None
        self.pid1 = wait_for(pid1, timeout=60, interval=0.1, what="the container's systemd")
        deadline = time.monotonic() + timeout
        while True:
            state = self.run("systemctl", "is-system-running", check=False).stdout.strip()
            if state in ("running", "degraded"):
                break
            if self.nspawn.poll() is not None or time.monotonic() > deadline:
                raise CannotBoot("the system did not come up (%s):\n%s" % (state, self.console_text()))
            time.sleep(0.2)
        if state == "degraded":
            self.start_units_the_host_failed()
            state = self.run("systemctl", "is-system-running", check=False).stdout.strip()
        if state == "degraded":
            failed = self.run("systemctl", "--failed", "--no-legend", "--plain", check=False).stdout
            journal = self.run("journalctl", "-b", "--no-pager", "-n", "40",
                               *("--unit=" + line.split()[0] for line in failed.splitlines() if line), check=False)
            raise AssertionError("units failed at boot:\n%s%s" % (failed, journal.stdout))

    def start_units_the_host_failed(self):
        """Units that failed to get their control group (status 219/CGROUP: the host's cgroup tree, busy with
        other containers, refused) are started once more; a unit that fails for any other reason stays failed."""
        failed = self.run("systemctl", "--failed", "--no-legend", "--plain", check=False).stdout
        for unit in [line.split()[0] for line in failed.splitlines() if line.strip()]:
            status = self.run("systemctl", "show", "-p", "ExecMainStatus", "--value", unit, check=False).stdout
            if status.strip() == "219":
                with open(self.console, "a") as console:
                    console.write("==== %s failed with 219/CGROUP at boot: started again\n" % unit)
                self.run("systemctl", "reset-failed", unit, check=False)
                self.run("systemctl", "start", unit, check=False)

    def console_text(self):
        with open(self.console, errors="replace") as f:
            return f.read()[-4000:]

    def command(self, *command):
        """The command line that runs a command inside, as root with systemd's PATH."""
        return ["nsenter", "-t", str(self.pid1), "-m", "-u", "-i", "-n", "-p", "-r", "-w",
                "env", "-i", "PATH=" + PATH, "LANG=C.UTF-8", "HOME=/root"] + list(command)

    def run(self, *command, check=True, timeout=120, input=None):
        """A command inside; its output is part of any failure."""
        result = subprocess.run(self.command(*command), capture_output=True, text=True, timeout=timeout,
                                input=input)
        if check and result.returncode != 0:
            raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(command), result.returncode,
                                                           result.stdout, result.stderr))
        return result

    def read(self, inside):
        """A file as the system inside sees it (links followed inside, /run included)."""
        result = self.run("cat", inside, check=False)
        return result.stdout if result.returncode == 0 else None

    def readlink(self, inside):
        result = self.run("readlink", inside, check=False)
        return result.stdout.strip() if result.returncode == 0 else None

    def reboot(self, timeout=120):
        self.run("systemctl", "reboot", check=False)
        status = self.nspawn.wait(timeout)
        if status != REBOOT_STATUS:
            raise AssertionError("systemd-nspawn ended with %d after the reboot, not %d" % (status, REBOOT_STATUS))
        self.boot()

    def shut_down(self):
        if self.nspawn and self.nspawn.poll() is None:
            self.run("systemctl", "poweroff", check=False, timeout=30)
            try:
                self.nspawn.wait(60)
            except subprocess.TimeoutExpired:
                os.killpg(self.nspawn.pid, 9)
                self.nspawn.wait()
        subprocess.run(["umount", "-l", self.root], check=False)
