"""The package on a Debian 12 system booted with systemd: installed with apt, signed in over the control channel,
and every lookup path checked at the stand-in filtering resolver, in three configurations: a plain resolver file;
systemd-resolved with nss-resolve and NetworkManager managing the link; NetworkManager writing the resolver file
itself.

Inside the container: the filtering resolver on 127.0.0.2 and the web API on 127.0.0.4 (cloud.test) as in the
sandbox, and the network's own name server (the same stand-in) on 192.0.2.53 at the far end of a veth pair.
Each row looks up a name never asked before and passes only when the filtering resolver saw it with the
account's token and the network's name server never saw it. The table of rows is printed at the end.

Needs the tree that scripts/booted-rootfs makes (scripts/test makes it before the suite). A machine where the
container cannot boot fails the test, saying why.
"""
import base64
import itertools
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import wait_for  # noqa: E402
from booted import Booted, CannotBoot, check_can_boot  # noqa: E402

REPO = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
with open(os.environ["DNSAGENT_PACKAGES"]) as f:
    DEB = json.load(f)["current"]["deb"]

LOGIN = "ivan@example.test"
PASSWORD = "booted:pw"
TOKEN = 2718281828
NETWORK_DNS = "192.0.2.53"
PUSHED_DNS = "192.0.2.54"  # what NetworkManager pushes later; the network's name server listens there too
LINK = "ve0"
LOGS = "/root/logs"
RESOLVED_DROPINS = "/etc/systemd/resolved.conf.d"
NM_CONFD = "/etc/NetworkManager/conf.d"
# How long a row waits for its lookup to come through the service: the service follows a change of the
# system's configuration (a sign-in, a link that changed) on its own time.
ROW_TIMEOUT = 20

HOSTS = ("127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n127.0.1.1\tbooted\n"
         "127.0.0.4\tcloud.test\n")
NSSWITCH_DNS = "hosts:          files dns\n"
NSSWITCH_RESOLVE = "hosts:          files myhostname resolve [!UNAVAIL=return] dns\n"

# Both ends of the link stay inside; the network's name server sits on the far one.
LINK_UNIT = """[Unit]
Description=test link
DefaultDependencies=no
Before=network-pre.target NetworkManager.service systemd-resolved.service
Wants=network-pre.target

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/usr/sbin/ip link add {link} type veth peer name ve1
ExecStart=/usr/sbin/ip addr add {dns}/24 dev ve1
ExecStart=/usr/sbin/ip addr add {pushed}/24 dev ve1
ExecStart=/usr/sbin/ip link set ve1 up
ExecStart=/usr/sbin/ip link set {link} up
{extra}
[Install]
WantedBy=sysinit.target
"""
STANDIN_UNIT = """[Unit]
Description=stand-in {name}
After=test-link.service
Before=dnsagent.service

[Service]
Environment=DNSAGENT_TEST_CA=/root/ca
ExecStart=/usr/bin/python3 -B /root/standin/{script} {args}

[Install]
WantedBy=multi-user.target
"""
NM_CONNECTION = """[connection]
id=testlink
type=ethernet
interface-name={link}

[ipv4]
method=manual
address1=192.0.2.2/24
dns={dns};
dns-search=lan;
ignore-auto-dns=true

[ipv6]
method=disabled
"""
NM_LOGGING = "[logging]\nlevel=INFO\n"


def user_data():
    return base64.b64encode(("%s:%s" % (LOGIN, PASSWORD)).encode()).decode()


class Configuration:
    name = None
    resolved = False
    network_manager = False
    nsswitch = NSSWITCH_DNS
    paths = ()

    def prepare(self, system):
        """The system's own DNS setup, written into the tree before its first boot."""

    @staticmethod
    def replace_resolv_conf(system, text=None, link=None):
        path = system.path("/etc/resolv.conf")
        if os.path.lexists(path):
            os.unlink(path)
        if link:
            os.symlink(link, path)
        else:
            system.write("/etc/resolv.conf", text)


class Plain(Configuration):
    name = "plain"
    paths = ("getent hosts", "getent dns", "dig")

    def prepare(self, system):
        self.replace_resolv_conf(system, "nameserver %s\n" % NETWORK_DNS)


class Resolved(Configuration):
    name = "systemd-resolved"
    resolved = True
    network_manager = True
    nsswitch = NSSWITCH_RESOLVE
    paths = ("getent hosts", "getent dns", "getent resolve", "resolvectl query", "dig")

    def prepare(self, system):
        self.replace_resolv_conf(system, link="../run/systemd/resolve/stub-resolv.conf")


class NetworkManager(Configuration):
    name = "NetworkManager"
    network_manager = True
    paths = ("getent hosts", "getent dns", "dig")

    def prepare(self, system):
        # NetworkManager replaces this at its start.
        self.replace_resolv_conf(system, "# before NetworkManager\nnameserver %s\n" % NETWORK_DNS)
        # A system without systemd-resolved has no resolvconf of its own; NetworkManager would hand the file to it.
        os.unlink(system.path("/usr/sbin/resolvconf"))


class BootedSystem(unittest.TestCase):
    """One booted system per configuration; its test runs the rows in the order a user meets them."""

    table = {}
    names = itertools.count(1)
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        reason = check_can_boot()
        if reason:
            raise AssertionError("cannot boot a container here: " + reason)
        result = subprocess.run([os.path.join(REPO, "scripts", "booted-rootfs"), "--path",
                                 os.environ["DNSAGENT_BUILD_DIR"]], capture_output=True, text=True)
        cls.rootfs = result.stdout.strip()
        if result.returncode != 0 or not os.path.isdir(cls.rootfs):
            raise AssertionError("no booted-system tree at %r: scripts/booted-rootfs makes it (outside the sandbox, "
                                 "scripts/test runs it)\n%s" % (cls.rootfs, result.stderr))

    @classmethod
    def tearDownClass(cls):
        print_table(cls.table)

    # Setting up and booting.

    def boot(self, config):
        self.config = config
        self.rows = BootedSystem.table.setdefault(config.name, {})
        self.system = Booted(self.rootfs, os.environ["DNSAGENT_SANDBOX"], config.name.replace("-", ""))
        self.addCleanup(self.system.shut_down)
        self.addCleanup(self.keep_artifacts)
        system = self.system
        system.write("/etc/hosts", HOSTS)
        system.write("/etc/hostname", "booted\n")
        nsswitch = system.path("/etc/nsswitch.conf")
        with open(nsswitch) as f:
            lines = [line for line in f.read().splitlines(True) if not line.startswith("hosts:")]
        system.write("/etc/nsswitch.conf", "".join(lines) + config.nsswitch)
        # The test CA, trusted by hash as Qt looks it up, and kept for the web API to issue its certificate.
        ca = os.environ["DNSAGENT_TEST_CA"]
        subprocess.run(["cp", "-r", ca, system.path("/root/ca")], check=True)
        subprocess.run(["cp", os.path.join(ca, "ca.pem"), system.path("/etc/ssl/certs/dnsagent-test-ca.pem")],
                       check=True)
        subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", os.path.join(ca, "ca.pem")],
                                      check=True, capture_output=True, text=True).stdout.strip()
        os.symlink("dnsagent-test-ca.pem", system.path("/etc/ssl/certs/%s.0" % subject_hash))
        subprocess.run(["cp", "-r", os.path.join(REPO, "tests", "standin"), system.path("/root/standin")], check=True)
        for tool in ("controlclient.py", "filechanges.py"):
            subprocess.run(["cp", os.path.join(REPO, "tests", "tools", tool), system.path("/root/")], check=True)
        subprocess.run(["cp", DEB, system.path("/root/dnsagent.deb")], check=True)
        os.makedirs(system.path(LOGS))

        units = "/etc/systemd/system"
        extra = "" if config.network_manager else "ExecStart=/usr/sbin/ip addr add 192.0.2.2/24 dev %s\n" % LINK
        system.write(units + "/test-link.service", LINK_UNIT.format(link=LINK, dns=NETWORK_DNS, pushed=PUSHED_DNS,
                                                                    extra=extra))
        standins = {"resolver": ("resolver.py", "--log %s/resolver.jsonl" % LOGS),
                    "network": ("resolver.py", "--address %s --no-tcp --log %s/network.jsonl" % (NETWORK_DNS, LOGS)),
                    "pushed": ("resolver.py", "--address %s --no-tcp --log %s/pushed.jsonl" % (PUSHED_DNS, LOGS)),
                    "webapi": ("webapi.py", "--config /root/webapi-config.json --state %s/webapi-state.json" % LOGS)}
        enabled = ["test-link.service"]
        for name, (script, args) in standins.items():
            system.write(units + "/standin-%s.service" % name, STANDIN_UNIT.format(name=name, script=script,
                                                                                  logs=LOGS, args=args))
            enabled.append("standin-%s.service" % name)
        system.write("/root/webapi-config.json", json.dumps({
            "accounts": {LOGIN: {"password": PASSWORD, "profile_id": 77, "agent_limit": 2}}, "next_token": TOKEN}))
        disabled = []
        (enabled if config.resolved else disabled).append("systemd-resolved.service")
        (enabled if config.network_manager else disabled).append("NetworkManager.service")
        if config.network_manager:
            system.write("/etc/NetworkManager/system-connections/testlink.nmconnection",
                         NM_CONNECTION.format(link=LINK, dns=NETWORK_DNS), 0o600)
            system.write(NM_CONFD + "/00-test-logging.conf", NM_LOGGING)
        for unit in enabled:
            subprocess.run(["systemctl", "--root", system.root, "enable", unit], check=True, capture_output=True)
        for unit in disabled:
            subprocess.run(["systemctl", "--root", system.root, "mask", unit], check=True, capture_output=True)
        config.prepare(system)
        try:
            system.boot()
        except CannotBoot as e:
            raise AssertionError("cannot boot a container here: %s" % e)
        if config.network_manager:
            system.run("nmcli", "--wait", "30", "connection", "up", "testlink")

    def keep_artifacts(self):
        out = os.environ.get("E2E_ARTIFACTS")
        if not out:
            return
        dest = os.path.join(out, "booted", self.config.name)
        os.makedirs(dest, exist_ok=True)
        if self.system.pid1 and self.system.nspawn.poll() is None:
            with open(os.path.join(dest, "journal.txt"), "w") as f:
                f.write(self.system.run("journalctl", "-b", "--no-pager", check=False).stdout)
        for source in (self.system.console, self.system.path(LOGS)):
            if os.path.isdir(source):
                subprocess.run(["cp", "-r", source, dest], check=False)
            elif os.path.exists(source):
                subprocess.run(["cp", source, dest], check=False)
        self.keep_service_log()

    def keep_service_log(self):
        """The service's own log (the purge deletes it)."""
        out = os.environ.get("E2E_ARTIFACTS")
        log_dir = self.system.path("/opt/dnsagent/bin/log")
        if out and os.path.isdir(log_dir):
            dest = os.path.join(out, "booted", self.config.name, "service-log")
            os.makedirs(dest, exist_ok=True)
            subprocess.run(["cp", "-r", log_dir + "/.", dest], check=False)

    # What the system looks like from its resolver configuration.

    def resolver_state(self):
        system = self.system
        state = {"resolv.conf link": system.readlink("/etc/resolv.conf"),
                 "resolved.conf.d": sorted(os.listdir(system.path(RESOLVED_DROPINS)))
                 if os.path.isdir(system.path(RESOLVED_DROPINS)) else [],
                 "NetworkManager conf.d": sorted(os.listdir(system.path(NM_CONFD)))
                 if os.path.isdir(system.path(NM_CONFD)) else []}
        if self.config.resolved:
            # The servers and routing domains of the global scope and of every link.
            state["resolvectl dns"] = system.run("resolvectl", "dns").stdout
            state["resolvectl domain"] = system.run("resolvectl", "domain").stdout
        return state

    def queries(self, server):
        # Complete lines only: the stand-in may be writing the last one.
        lines = (self.system.read("%s/%s.jsonl" % (LOGS, server)) or "").splitlines(keepends=True)
        return [json.loads(line) for line in lines if line.endswith("\n") and line.strip()]

    def look_up(self, path, name):
        commands = {
            "getent hosts": ["getent", "hosts", name],
            "getent dns": ["getent", "-s", "dns", "hosts", name],
            "getent resolve": ["getent", "-s", "resolve", "hosts", name],
            "resolvectl query": ["resolvectl", "query", "--cache=no", "--legend=no", name],
            "dig": ["dig", "+tries=1", "+time=3", "+short", name],
        }
        return self.system.run(*commands[path], check=False, timeout=60)

    def seen(self, name):
        """Where a name arrived: (tokens at the filtering resolver, whether the network's servers saw it)."""
        tokens = [q.get("token") for q in self.queries("resolver") if q.get("name", "").rstrip(".") == name]
        network = [q for server in ("network", "pushed") for q in self.queries(server)
                   if q.get("name", "").rstrip(".") == name]
        return tokens, bool(network)

    def path_row(self, label, path, expect_filtered=True):
        """Looks up fresh names until one arrives as expected or ROW_TIMEOUT passes; records what the last one
        showed."""
        deadline = time.monotonic() + ROW_TIMEOUT
        while True:
            name = "n%d-%s.wild.test" % (next(self.names), path.replace(" ", "-"))
            result = self.look_up(path, name)
            tokens, network = self.seen(name)
            tagged = bool(tokens) and all(t == TOKEN for t in tokens)
            if tagged and not network:
                outcome = "tagged"
            elif tokens:
                outcome = "tagged, also the network's server" if tagged else "untagged"
            elif network:
                outcome = "the network's server"
            else:
                outcome = "no answer" if result.returncode else "answered, seen by neither"
            done = outcome == "tagged" if expect_filtered else outcome == "the network's server"
            if done or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self.rows["%s: %s" % (label, path)] = outcome
        with self.subTest(row=label, path=path):
            self.assertEqual(outcome, "tagged" if expect_filtered else "the network's server",
                             "%s\n%s" % (result.stdout, result.stderr))

    def paths(self, label):
        for path in self.config.paths:
            self.path_row(label, path)

    # The steps.

    def install(self):
        result = self.system.run("apt-get", "install", "-y", "--no-install-recommends",
                                 "/root/dnsagent.deb", check=False, timeout=300)
        self.assertEqual(result.returncode, 0, "apt could not install the package without the network:\n"
                         + result.stdout + result.stderr)
        self.wait_active()

    def wait_active(self):
        wait_for(lambda: self.system.run("systemctl", "is-active", "dnsagent", check=False).stdout.strip()
                 == "active", timeout=60, what="dnsagent.service active")
        wait_for(lambda: self.system.run("test", "-S", "/tmp/localSocketAgentQuorix", check=False).returncode == 0,
                 timeout=60, what="the control channel")

    def control(self, *messages, wait=2.0):
        return self.system.run("/usr/bin/python3", "-B", "/root/controlclient.py", "--wait", str(wait),
                               *messages).stdout

    def sign_in(self):
        answer = self.control("CHECKUID|" + user_data(), wait=10.0)
        self.assertIn("STATUSCHECKUID|1", answer)
        self.control("LOGIN")

    def push_dns(self):
        """NetworkManager gives the link other name servers, as at a reconnect."""
        self.system.run("nmcli", "connection", "modify", "testlink", "ipv4.dns", PUSHED_DNS)
        self.system.run("nmcli", "--wait", "30", "connection", "up", "testlink")

    def restore_dns(self):
        self.system.run("nmcli", "connection", "modify", "testlink", "ipv4.dns", NETWORK_DNS)
        self.system.run("nmcli", "--wait", "30", "connection", "up", "testlink")

    def settled_state(self, expected, ignore=()):
        """The resolver state once it is the expected one, or as it is after ROW_TIMEOUT (resolved takes up a
        changed configuration when it next resolves)."""
        deadline = time.monotonic() + ROW_TIMEOUT
        while True:
            state = self.resolver_state()
            for key in ignore:
                state.pop(key, None)
            if state == expected or time.monotonic() > deadline:
                return state
            time.sleep(0.5)

    def check_signed_out(self, installed_state):
        """Signed out: resolved and NetworkManager have their own configuration back; what resolved answers
        comes from the network's servers again. Two rows for resolved: its drop-ins and links, and its global
        scope."""
        if self.config.resolved:
            self.path_row("signed out", "resolvectl query", expect_filtered=False)
        # Where resolved runs, the resolver file is its stub link again (a file would feed resolved's global
        # scope); elsewhere the service keeps its own file, with its public name server.
        expected = dict(installed_state)
        ignore = []
        if not self.config.resolved:
            del expected["resolv.conf link"]
            ignore = ["resolv.conf link"]
        state = self.settled_state(expected, ignore=ignore)
        own, own_expected = split_global(state), split_global(expected)
        self.rows["signed out: drop-ins and links as before"] = "yes" if own[0] == own_expected[0] else "no"
        with self.subTest(row="signed out: drop-ins and links"):
            self.assertEqual(own[0], own_expected[0])
        if self.config.resolved:
            self.rows["signed out: resolved's global scope as before"] = "yes" if own[1] == own_expected[1] \
                else "no: " + "; ".join(own[1])
            with self.subTest(row="signed out: resolved's global scope"):
                self.assertEqual(own[1], own_expected[1])

    def rewrites_under_reloads(self, reloads, interval):
        """How often the resolver file was written while NetworkManager was told to write it anew, reloads
        times, interval seconds apart."""
        duration = reloads * interval + 3
        watcher = subprocess.Popen(self.system.command("/usr/bin/python3", "-B", "/root/filechanges.py",
                                                       "/etc/resolv.conf", str(duration)),
                                   stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(watcher.stdout.readline().strip(), "watching")
            for _ in range(reloads):
                self.system.run("nmcli", "general", "reload", "dns-rc")
                time.sleep(interval)
            out, _ = watcher.communicate(timeout=duration + 60)
        finally:
            if watcher.poll() is None:
                watcher.kill()
                watcher.wait()
        return int(out.split()[-1])

    def check_reloads(self):
        """NetworkManager told to write its resolver file while signed in: the file stays the service's, and
        the two do not take turns."""
        if os.environ.get("DNSAGENT_BOOTED_FIGURES"):
            count = self.rewrites_under_reloads(11, 60 / 11)
            print("\nresolver file rewrites in a minute with 11 NetworkManager reloads: %d" % count, file=sys.stderr)
        reloads = 3
        count = self.rewrites_under_reloads(reloads, 2)
        last = (self.system.read("/etc/resolv.conf") or "").splitlines()[-1:]
        self.rows["signed in: rewrites of resolv.conf under %d NetworkManager reloads" % reloads] = str(count)
        with self.subTest(row="NetworkManager reloads"):
            self.assertEqual(last, ["nameserver 127.0.0.1"])
            self.assertEqual(count, 0, "the service and NetworkManager take turns at the resolver file")

    def check_removed(self, before):
        system = self.system
        self.keep_service_log()
        system.run("apt-get", "remove", "-y", "dnsagent", timeout=300)
        system.run("apt-get", "purge", "-y", "dnsagent", timeout=300)
        left = [p for p in ("/opt/dnsagent", "/opt/dnsagentgui", "/var/lib/dnsagent",
                            "/usr/lib/systemd/system/dnsagent.service", "/etc/xdg/autostart/dnsagentgui.desktop")
                if os.path.lexists(system.path(p))]
        # DNS works: the system's own path reaches the network's server.
        self.path_row("purged", "getent hosts", expect_filtered=False)
        state = self.settled_state(before["state"])
        resolv = system.read("/etc/resolv.conf")
        clean = not left and state == before["state"] and resolv == before["resolv.conf"]
        self.rows["purged: nothing of the service left"] = "yes" if clean else "no"
        with self.subTest(row="purged"):
            self.assertEqual(left, [])
            self.assertEqual(state, before["state"])
            self.assertEqual(resolv, before["resolv.conf"])

    def run_rows(self, config):
        self.boot(config)
        self.path_row("before install", "getent hosts", expect_filtered=False)
        before = {"state": self.resolver_state(), "resolv.conf": self.system.read("/etc/resolv.conf")}
        self.install()
        installed = self.resolver_state()
        self.sign_in()
        self.paths("signed in")
        if config.resolved:
            link = self.system.readlink("/etc/resolv.conf")
            self.rows["signed in: /etc/resolv.conf"] = "link to " + link if link else "a file"
        if config.network_manager and not config.resolved:
            self.check_reloads()
        if config.network_manager:
            self.push_dns()
            self.paths("after NetworkManager pushed servers")
            self.restore_dns()
        self.control("LOGOUT")
        if config.resolved:
            wait_for(lambda: self.system.readlink("/etc/resolv.conf") == installed["resolv.conf link"],
                     what="resolved's link as the signed-out resolver file")
        else:
            wait_for(lambda: (self.system.read("/etc/resolv.conf") or "").endswith("nameserver 8.8.8.8\n"),
                     what="the signed-out resolver file")
        self.check_signed_out(installed)
        self.control("LOGIN")
        self.path_row("signed in again", "dig")
        self.system.reboot()
        self.wait_active()
        self.paths("after reboot")
        self.check_removed(before)

    def test_plain_resolver_file(self):
        self.run_rows(Plain())

    def test_systemd_resolved_with_nss_resolve_and_networkmanager(self):
        self.run_rows(Resolved())

    def test_networkmanager_writing_the_resolver_file(self):
        self.run_rows(NetworkManager())


def split_global(state):
    """The state without resolved's global scope, and the global scope's lines."""
    rest, global_lines = dict(state), []
    for key in ("resolvectl dns", "resolvectl domain"):
        if key in rest:
            lines = rest[key].splitlines()
            global_lines += ["%s %s" % (key.split()[1], line) for line in lines if line.startswith("Global:")]
            rest[key] = [line for line in lines if not line.startswith("Global:")]
    return rest, global_lines


def print_table(table):
    print("\nrows (configuration: row -> what the filtering resolver saw)", file=sys.stderr)
    for config, rows in table.items():
        for row, outcome in rows.items():
            print("  %-18s %-55s %s" % (config, row, outcome), file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
