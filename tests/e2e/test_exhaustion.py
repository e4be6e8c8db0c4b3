"""A local user tries to run the real dnsagent out of descriptors with idle connections to the block-page relay
and to take over the control channel's socket meanwhile: the relay stops taking connections at the service's
own reserve, the service lives on, the socket stays the service's, and once the connections are gone (the relay
closes idle ones itself) the desktop program and browsers are served again."""
import os
import resource
import selectors
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import (CONTROL_SOCKET, LOCAL_NAME_SERVER_LINE, PUBLIC_NAME_SERVER_LINE, AgentTestCase,  # noqa: E402
                     BlockPage, as_user, connect_control, curl, wait_for, wait_resolv_conf)

RELAY = ("127.0.0.1", 13107)
IDLE_CONNECTIONS = 300  # more than the relay takes at once, and more than the lowered limit leaves
RELAY_IDLE_SECONDS = 5
SERVICE_RESERVE = 64  # descriptors the listeners leave to the service itself


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def relay_connections():
    """The relay's open browser connections, as ss shows them."""
    out = subprocess.run(["ss", "-Htn", "state", "established", "state", "close-wait", "sport", "=", ":13107"],
                         capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if line.strip()]


def attack(stop):
    """As the unprivileged user: keeps IDLE_CONNECTIONS idle connections to the relay open (opening new ones
    for those the relay closes), connects to the control socket over and over and tries to bind its path,
    until the descriptor stop becomes readable. Then opens nothing more and counts the connections that the
    relay closes, until none has closed for longer than the relay's idle limit. Returns
    "binds=N closed=K": how often the path was taken, and how many connections the relay closed after the
    stop."""
    # The attacker's own descriptors must not run out first, and select() would refuse those above 1023.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    connecting = {}  # socket: when its handshake began
    idle = []
    squats = []  # kept open: whoever connects to one of them reaches the user
    binds = 0

    def ready(peers, events, timeout):
        with selectors.DefaultSelector() as selector:
            for peer in peers:
                selector.register(peer, events)
            return [key.fileobj for key, _ in selector.select(timeout)]

    def readable(peers, timeout):
        return ready(peers, selectors.EVENT_READ, timeout)

    def closed_by_relay(peer):
        try:
            return peer.recv(1) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True

    deadline = time.monotonic() + 120
    while not readable([stop], 0) and time.monotonic() < deadline:
        while len(idle) + len(connecting) < IDLE_CONNECTIONS:
            peer = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            peer.setblocking(False)
            peer.connect_ex(RELAY)
            connecting[peer] = time.monotonic()
        for peer in ready(connecting, selectors.EVENT_WRITE, 0):
            del connecting[peer]
            idle.append(peer)
        # The kernel drops a handshake while the listen backlog is full and retries it only after seconds that
        # double each time; a busy service would see a trickle. A new connection tries again at once.
        for peer, since in list(connecting.items()):
            if time.monotonic() - since > 0.5:
                del connecting[peer]
                peer.close()
        for peer in readable(idle, 0.2):
            if closed_by_relay(peer):
                idle.remove(peer)
                peer.close()
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as control:
                control.settimeout(1)
                control.connect(CONTROL_SOCKET)
        except OSError:
            pass
        squat = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            squat.bind(CONTROL_SOCKET)
            squat.listen(1)
            squats.append(squat)
            binds += 1
        except OSError:
            squat.close()
    closed = 0
    last_close = time.monotonic()
    deadline = last_close + 120
    while idle and time.monotonic() < min(deadline, last_close + 3 * RELAY_IDLE_SECONDS):
        for peer in readable(idle, 0.5):
            if closed_by_relay(peer):
                closed += 1
                last_close = time.monotonic()
                idle.remove(peer)
                peer.close()
    for peer in idle + squats + list(connecting):
        peer.close()
    return "binds=%d closed=%d" % (binds, closed)


class DescriptorExhaustion(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.blockpage = BlockPage(self.workdir)
        self.blockpage.start()
        self.agent.write_settings("[USER]\nTOKEN=7\n")
        self.agent.start()
        wait_for(lambda: "HTTPSNIFFER: CREATE" in self.agent.output(), what="relay")

    def tearDown(self):
        self.blockpage.stop()
        super().tearDown()

    def test_control_socket_stays_the_services_and_everyone_is_served_afterwards(self):
        desktop = connect_control()
        self.addCleanup(desktop.close)
        wait_resolv_conf(PUBLIC_NAME_SERVER_LINE)
        pid = self.agent.process.pid
        # Low enough that the relay's connections reach the service's own reserve, high enough that the relay's
        # own bound does not stop them first.
        limit = max(256, open_descriptors(pid) + SERVICE_RESERVE + 40)
        subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%d:" % limit], check=True)
        first_socket = os.stat(CONTROL_SOCKET).st_ino

        stop_reader, stop_writer = os.pipe()
        reader, writer = os.pipe()
        child = os.fork()
        if child == 0:
            os.close(reader)
            os.close(stop_writer)
            os.write(writer, as_user("nobody", lambda: attack(stop_reader)).encode())
            os._exit(0)
        os.close(writer)
        os.close(stop_reader)
        reached = False
        try:
            try:
                reached = wait_for(lambda: open_descriptors(pid) >= limit - SERVICE_RESERVE - 1, timeout=60)
            except AssertionError:
                pass
            if reached:
                # The attacker goes on while the service holds out at its reserve.
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline:
                    self.assertIsNone(self.agent.process.poll(), self.agent.output())
                    time.sleep(0.2)
        finally:
            os.close(stop_writer)
            with os.fdopen(reader) as result:
                report = result.read()
            os.waitpid(child, 0)
        self.assertTrue(reached, "the service's descriptors never came to its reserve: %d open of %d, %d relay "
                        "connections; the attacker: %s\n%s" % (open_descriptors(pid), limit, len(relay_connections()),
                                                              report, self.agent.output()[-4000:]))
        # The path was never free for the attacker, and the relay closed the idle connections by itself.
        self.assertRegex(report, r"^binds=0 closed=[1-9]\d*$")
        wait_for(lambda: not relay_connections(), timeout=60, what="the relay's connections gone")
        self.assertEqual(os.stat(CONTROL_SOCKET).st_ino, first_socket)
        self.assertEqual(os.stat(CONTROL_SOCKET).st_uid, 0)
        out = self.agent.output()
        self.assertNotIn("SOCKET: Stopped listening", out)
        self.assertLessEqual(out.count("HTTPSNIFFER: Accepting a browser connection failed (no descriptor to spare)"),
                             1, out)  # a line a minute
        # The desktop program's connection was kept all along.
        desktop.send("LOGIN")
        wait_resolv_conf(LOCAL_NAME_SERVER_LINE)
        client = connect_control()
        self.addCleanup(client.close)
        client.send("LOGOUT")
        wait_resolv_conf(PUBLIC_NAME_SERVER_LINE)
        # The relay serves again (allowing for a loaded machine: it gives a block-page server 1 s to accept).
        def block_page():
            status, text = curl("http://127.0.0.1:13107/?hostname=h.example.test&url=u&blockpage=127.0.0.3")
            return text if status == 200 else None
        self.assertIn('<p id="token">7</p>', wait_for(block_page, timeout=60, interval=1, what="a block page"))
        self.assertIsNone(self.agent.process.poll())


if __name__ == "__main__":
    unittest.main()
