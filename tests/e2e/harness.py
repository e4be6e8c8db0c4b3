"""Runs the real dnsagent and the stand-ins inside scripts/sandbox, for the end-to-end tests.

Every test program runs in a sandbox of its own (see tests/CMakeLists.txt), so it may bind the service's
ports and rewrite the sandbox's /etc freely. The harness refuses to run anywhere else.
"""
import contextlib
import json
import os
import pwd
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

PYTHON = "/usr/bin/python3"
STANDIN_DIR = os.environ.get("STANDIN_DIR", os.path.join(os.path.dirname(__file__), "..", "standin"))

if not os.environ.get("DNSAGENT_SANDBOX"):
    sys.exit("end-to-end tests run only inside scripts/sandbox")


def wait_for(predicate, timeout=30.0, interval=0.02, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


def read_json_lines(path):
    """The complete lines of a stand-in's log: a line still being written (no newline yet) is left for later."""
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.endswith("\n") and line.strip()]
    except FileNotFoundError:
        return []


class Standin:
    """A stand-in server from tests/standin, started as its own process; it creates its ready file once it
    listens and takes changes of its JSON control file while it runs."""

    script = None
    name = None

    def __init__(self, workdir):
        self.log_path = os.path.join(workdir, self.name + ".jsonl")
        self.control_path = os.path.join(workdir, self.name + "-control.json")
        self.ready = os.path.join(workdir, self.name + ".ready")
        self.process = None

    def arguments(self):
        return ["--log", self.log_path, "--control", self.control_path]

    def start(self, timeout=10):
        if os.path.exists(self.ready):
            os.unlink(self.ready)
        self.process = subprocess.Popen([PYTHON, "-B", os.path.join(STANDIN_DIR, self.script)] + self.arguments()
                                        + ["--ready", self.ready])
        wait_for(lambda: os.path.exists(self.ready), timeout=timeout, what="stand-in " + self.name)

    def stop(self):
        if self.process:
            self.process.kill()
            self.process.wait()
            self.process = None

    def control(self, **settings):
        with open(self.control_path + ".new", "w") as f:
            json.dump(settings, f)
        os.replace(self.control_path + ".new", self.control_path)


class Resolver(Standin):
    """The stand-in filtering resolver on 127.0.0.2:53."""

    script = "resolver.py"
    name = "resolver"

    def queries(self):
        return read_json_lines(self.log_path)

    def clear(self):
        open(self.log_path, "w").close()


class BlockPage(Standin):
    """The stand-in block-page server on 127.0.0.3:80 (and any further addresses given)."""

    script = "blockpage.py"
    name = "blockpage"

    def __init__(self, workdir, addresses=("127.0.0.3",)):
        super().__init__(workdir)
        self.addresses = list(addresses)

    def arguments(self):
        return super().arguments() + [arg for address in self.addresses for arg in ("--address", address)]

    def requests(self):
        return read_json_lines(self.log_path)


def stop_process(process, sig=signal.SIGTERM, timeout=5):
    if process and process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def program_output(directory, stderr_path):
    """What a program logged: the log files it writes beside itself, and anything on stderr."""
    text = ""
    logdir = os.path.join(directory, "log")
    if os.path.isdir(logdir):
        for name in sorted(os.listdir(logdir)):
            with open(os.path.join(logdir, name), errors="replace") as f:
                text += f.read()
    if os.path.exists(stderr_path):
        with open(stderr_path, errors="replace") as f:
            text += f.read()
    return text


class Agent:
    """A copy of the real dnsagent in a private directory, where it keeps settings.conf and its log."""

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "agent")
        os.makedirs(self.dir, exist_ok=True)
        self.binary = os.path.join(self.dir, "dnsagent")
        shutil.copy2(os.environ["DNSAGENT_BIN"], self.binary)
        self.settings_path = os.path.join(self.dir, "settings.conf")
        self.stderr_path = os.path.join(self.dir, "stderr.txt")
        self.process = None

    def write_settings(self, text):
        with open(self.settings_path, "w") as f:
            f.write(text)

    def start(self, wait_udp=True):
        self.stderr = open(self.stderr_path, "ab")
        self.process = subprocess.Popen([self.binary], cwd=self.dir, stdout=self.stderr, stderr=self.stderr)
        if wait_udp:
            wait_for(lambda: "DNSSNIFFERUDP" in self.output() or self.process.poll() is not None,
                     what="dnsagent start")
            if self.process.poll() is not None:
                raise AssertionError("dnsagent exited at start (status %s):\n%s" % (self.process.returncode, self.output()))

    def stop(self, sig=signal.SIGTERM):
        stop_process(self.process, sig)
        self.process = None

    def output(self):
        return program_output(self.dir, self.stderr_path)


@contextlib.contextmanager
def tcp_port_taken(port, address="127.0.0.1"):
    """Another program listening on the port while the block runs."""
    squatter = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past connections' TIME_WAIT, not a listener
    squatter.bind((address, port))
    squatter.listen(1)
    try:
        yield squatter
    finally:
        squatter.close()


def dig(*args, timeout=20):
    result = subprocess.run(["dig", "@127.0.0.1", "+tries=1", "+time=5"] + list(args),
                            capture_output=True, text=True, timeout=timeout)
    return result.stdout


def dig_short(name, *args):
    """The answers dig printed, without its comments (a timeout gives an empty list)."""
    return [line.strip() for line in dig("+short", name, *args).splitlines() if line and not line.startswith(";")]


def make_query(qid, name, qtype=1):
    header = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    qname = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".") if p) + b"\0"
    return header + qname + struct.pack("!HH", qtype, 1)


def curl(url, *args, timeout=15):
    """An HTTP request with the real curl: (status code, headers and body as text); status 0 when none came."""
    result = subprocess.run(["curl", "-s", "-i", "--max-time", "10", "--noproxy", "*"] + list(args) + [url],
                            capture_output=True, timeout=timeout)
    text = result.stdout.decode("utf-8", "replace")
    status = 0
    if text.startswith("HTTP/"):
        status = int(text.split(" ", 2)[1])
    return status, text


def upstream_tcp_connections(address="127.0.0.2", port=53):
    """The service's open TCP connections to a server (as ss shows them), the peer's closing ones included."""
    out = subprocess.run(["ss", "-Htn", "state", "established", "state", "close-wait", "dst",
                          "%s:%d" % (address, port)], capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if line.strip()]


class AgentTestCase(unittest.TestCase):
    """Gives each test a fresh working directory, a running stand-in resolver and an agent not yet started; with
    web_api set, the stand-in web API too, with its defaults."""

    web_api = False

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="e2e-", dir="/tmp")
        self.resolver = Resolver(self.workdir)
        self.resolver.start()
        self.addCleanup(self.resolver.stop)  # also when the rest of a set-up fails, which skips tearDown
        if self.web_api:
            self.webapi = WebAPI(self.workdir)
            self.webapi.start()
            self.addCleanup(self.webapi.stop)
            self.webapi.configure()
        self.agent = Agent(self.workdir)

    def tearDown(self):
        self.agent.stop()
        if self.web_api:
            self.webapi.stop()  # before its directory goes
        self.resolver.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)


# The control channel and the resolver configuration.

TOOLS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools")
sys.path.insert(0, TOOLS_DIR)
import controlclient  # noqa: E402
from controlclient import ControlClient  # noqa: E402

RESOLV_CONF = "/etc/resolv.conf"
CONTROL_SOCKET = "/tmp/localSocketAgentQuorix"
LOCAL_NAME_SERVER_LINE = "nameserver 127.0.0.1"
PUBLIC_NAME_SERVER_LINE = "nameserver 8.8.8.8"


def connect_control(timeout=30.0):
    """A test client connected to the service's control channel, once the service listens."""
    def attempt():
        try:
            return ControlClient(CONTROL_SOCKET)
        except (FileNotFoundError, ConnectionRefusedError):
            return None
    return wait_for(attempt, timeout=timeout, what="the control channel")


def as_user(user, action):
    """Runs action() in a forked child with the user's uid, gid and groups, and returns what it returned (a
    string). Nothing is started from the checkout as that user, who may not be able to read it."""
    account = pwd.getpwnam(user)
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(reader)
            os.initgroups(user, account.pw_gid)
            os.setgid(account.pw_gid)
            os.setuid(account.pw_uid)
            result = action()
            with os.fdopen(writer, "w") as out:
                out.write(result)
            status = 0
        except BaseException as e:  # anything, so that the child never returns into the test runner
            try:
                os.write(writer, ("failed in the child: %r" % e).encode())
            except OSError:
                pass
        finally:
            os._exit(status)
    os.close(writer)
    with os.fdopen(reader) as result:
        text = result.read()
    os.waitpid(pid, 0)
    return text


def run_control_client(*items, user=None, wait=1.0):
    """Runs the test client, as root or (user given) as that user; returns what it reported, one line per step
    ("connected to …" first when it could connect)."""
    def client():
        lines = []
        controlclient.session(CONTROL_SOCKET, list(items), wait, lines.append)
        return "\n".join(lines) + "\n"
    return as_user(user, client) if user else client()


def read_resolv_conf():
    try:
        with open(RESOLV_CONF) as f:
            return f.read()
    except FileNotFoundError:
        return None


def write_resolv_conf(text):
    """Writes the file as a network manager does: a new file renamed over the path."""
    with open(RESOLV_CONF + ".nm-new", "w") as f:
        f.write(text)
    os.replace(RESOLV_CONF + ".nm-new", RESOLV_CONF)


def wait_resolv_conf(last_line, timeout=30.0):
    """Waits until the file's last line is last_line; returns the whole text."""
    def check():
        text = read_resolv_conf()
        return text if text and text.endswith(last_line + "\n") else None
    return wait_for(check, timeout=timeout, what="resolv.conf ending with " + repr(last_line))


def getent_hosts(name, timeout=30):
    """The system resolver's answer (getent hosts), as printed: address, then names."""
    result = subprocess.run(["getent", "hosts", name], capture_output=True, text=True, timeout=timeout)
    return result.stdout.split()


def add_account(name, uid, groups=()):
    """Adds a user (and a group of the same name and id) to the sandbox's private /etc, member of groups."""
    etc = os.environ["DNSAGENT_SANDBOX_ETC"]
    if not os.path.samefile("/etc/passwd", os.path.join(etc, "passwd")):
        raise AssertionError("/etc is not the sandbox's private copy")
    with open("/etc/passwd", "a") as f:
        f.write("%s:x:%d:%d::/nonexistent:/usr/sbin/nologin\n" % (name, uid, uid))
    with open("/etc/group") as f:
        lines = f.read().splitlines()
    out = []
    for line in lines:
        fields = line.split(":")
        if len(fields) == 4 and fields[0] in groups:
            members = [m for m in fields[3].split(",") if m] + [name]
            line = ":".join(fields[:3] + [",".join(members)])
        out.append(line)
    out.append("%s:x:%d:" % (name, uid))
    with open("/etc/group", "w") as f:
        f.write("\n".join(out) + "\n")
class WebAPI(Standin):
    """The stand-in web API on cloud.test (127.0.0.4:443, HTTPS with a certificate from the sandbox's test CA)."""

    script = "webapi.py"
    name = "webapi"

    def __init__(self, workdir):
        super().__init__(workdir)
        self.config_path = os.path.join(workdir, "webapi-config.json")
        self.state_path = os.path.join(workdir, "webapi-state.json")
        self.config_id = 0

    def arguments(self):
        return ["--config", self.config_path, "--state", self.state_path]

    def start(self, timeout=20):
        super().start(timeout)

    def configure(self, **config):
        """Replaces the config (accounts, faults; see webapi.py) and waits until the stand-in has taken it."""
        self.config_id += 1
        config["config_id"] = self.config_id
        with open(self.config_path + ".new", "w") as f:
            json.dump(config, f)
        os.replace(self.config_path + ".new", self.config_path)
        wait_for(lambda: self.state().get("config_id") == self.config_id, what="web API config")

    def state(self):
        try:
            with open(self.state_path) as f:
                return json.load(f)
        except (FileNotFoundError, ValueError):
            return {}

    def uploads(self):
        """The params of every "sendLog" received: [uid, line, ""]."""
        return self.state().get("logs", [])
