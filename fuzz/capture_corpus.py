#!/usr/bin/python3
"""Captures the seed corpora of the fuzz targets: real messages of real clients and of the stand-ins.

Runs inside the sandbox (scripts/sandbox python3 fuzz/capture_corpus.py): dig's queries and the stand-in
resolver's replies (UDP, and TCP in both directions), the test control client's frames, curl's requests to
the block-page relay's port, the stand-in web API's replies to every method the programs call, and the
sandbox's own system files. Writes fuzz/corpus/<target>/<name>; seeds written by hand stay as they are.
"""
import hashlib
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
STANDIN = os.path.join(REPO, "tests", "standin")
CORPUS = os.path.join(HERE, "corpus")
PROXY = "127.0.0.8"  # where the clients send; the capture relays to the stand-in resolver on 127.0.0.2


def provided(*strings, tail=b""):
    """Input for a target that takes strings with FuzzedDataProvider's ConsumeRandomLengthString from the
    front (a backslash doubled, a lone one ends the string) and its numbers from the back (`tail`)."""
    return b"".join(text.replace(b"\\", b"\\\\") + b"\\x" for text in strings) + tail


def save(target, name, data):
    directory = os.path.join(CORPUS, target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as out:
        out.write(data)


def wait_for(path):
    for _ in range(200):
        if os.path.exists(path):
            return
        time.sleep(0.05)
    sys.exit("capture: %s did not appear" % path)


def run(*command, **kwargs):
    return subprocess.run(command, capture_output=True, timeout=30, **kwargs)


def capture_dns(scratch):
    ready = os.path.join(scratch, "resolver.ready")
    resolver = subprocess.Popen([sys.executable, os.path.join(STANDIN, "resolver.py"), "--ready", ready])
    wait_for(ready)
    try:
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind((PROXY, 53))
        captured = []

        def relay_udp():
            while True:
                query, client = udp.recvfrom(65535)
                upstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                upstream.settimeout(2)
                upstream.sendto(query, ("127.0.0.2", 53))
                try:
                    reply = upstream.recv(65535)
                except socket.timeout:
                    reply = b""
                captured.append((query, reply))
                if reply:
                    udp.sendto(reply, client)

        threading.Thread(target=relay_udp, daemon=True).start()
        questions = [["www.example.test", "A"], ["mail.example.test", "AAAA", "+noedns"],
                     ["blocked.example.test", "A", "+dnssec"], ["missing.example.test", "MX", "+nocookie"],
                     ["-x", "192.0.2.10"], ["cloud.test", "TXT", "+bufsize=4096"]]
        for question in questions:
            run("dig", "@" + PROXY, "+tries=1", "+time=2", *question)
        for number, (query, reply) in enumerate(captured):
            save("dnsmessage", "dig-query-%d" % number, query)
            if reply:
                save("dnsmessage", "resolver-reply-%d" % number, reply)

        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        tcp.bind((PROXY, 53))
        tcp.listen(4)
        streams = []

        def relay_tcp():
            client, _ = tcp.accept()
            upstream = socket.create_connection(("127.0.0.2", 53), timeout=5)
            sent, received = bytearray(), bytearray()

            def pump(source, sink, record):
                while True:
                    data = source.recv(65536)
                    if not data:
                        sink.shutdown(socket.SHUT_WR)
                        return
                    record += data
                    sink.sendall(data)

            back = threading.Thread(target=pump, args=(upstream, client, received), daemon=True)
            back.start()
            try:
                pump(client, upstream, sent)
            except OSError:
                pass
            back.join(5)
            streams.append((bytes(sent), bytes(received)))

        worker = threading.Thread(target=relay_tcp, daemon=True)
        worker.start()
        run("dig", "@" + PROXY, "+tcp", "+keepopen", "+tries=1", "+time=2", "www.example.test", "A",
            "mail.example.test", "A", "cloud.test", "AAAA")
        worker.join(10)
        for sent, received in streams:
            # A raw stream (the last byte even), read in pieces of 1 to 4096 bytes.
            cuts = bytes(range(7, 71, 4)) + b"\0"
            save("dnstcpframer", "dig-queries", provided(sent, tail=cuts))
            save("dnstcpframer", "resolver-replies", provided(received, tail=cuts))
    finally:
        resolver.terminate()
        resolver.wait()


def frame(text):
    data = text.encode("utf-16-be")
    body = struct.pack(">I", len(data)) + data
    return struct.pack(">H", len(body)) + body


def capture_control(scratch):
    path = os.path.join(scratch, "control.sock")
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(1)
    received = bytearray()

    def serve():
        connection, _ = server.accept()
        # What the service sends the desktop program.
        connection.sendall(frame("STATUSCHECKNETWORK|1") + frame("VERSIONS|0.1.0|0.2.0|1") + frame("PERCENT|42") +
                           frame("STATUSCHECKUID|1"))
        connection.settimeout(2)
        try:
            while True:
                data = connection.recv(65536)
                if not data:
                    break
                received.extend(data)
        except socket.timeout:
            pass
        connection.close()

    worker = threading.Thread(target=serve, daemon=True)
    worker.start()
    result = run(sys.executable, os.path.join(REPO, "tests", "tools", "controlclient.py"), "--socket", path,
                 "--wait", "1", "CHECKUID|dXNlckBleGFtcGxlLnRlc3Q6cGFzc3dvcmQ=", "LOGIN", "GETVERSION", "LOGOUT",
                 "Войти|пароль")
    worker.join(5)
    cuts = bytes(range(3, 67, 4)) + b"\0"
    save("framecodec", "desktop-program", provided(bytes(received), tail=cuts))
    service = frame("STATUSCHECKNETWORK|1") + frame("VERSIONS|0.1.0|0.2.0|1") + frame("PERCENT|42")
    save("framecodec", "service", provided(service, tail=cuts))
    if b"received" not in result.stdout:
        sys.exit("capture: the control client read nothing")


def capture_block_page():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 13107))
    listener.listen(4)
    heads = []

    def serve(count):
        for _ in range(count):
            connection, _ = listener.accept()
            head = bytearray()
            while b"\r\n\r\n" not in head:
                data = connection.recv(65536)
                if not data:
                    break
                head += data
            heads.append(bytes(head))
            connection.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            connection.close()

    urls = ["http://127.0.0.1:13107/?hostname=blocked.example.test&url=http%3A%2F%2Fblocked.example.test%2F"
            "&blockpage=127.0.0.3",
            "http://127.0.0.1:13107/?hostname=blocked.example.test&url=https://blocked.example.test/a?b=c"
            "&blockpage=127.0.0.3&blockpage-tls=1",
            "http://127.0.0.1:13107/favicon.ico"]
    worker = threading.Thread(target=serve, args=(len(urls),), daemon=True)
    worker.start()
    for url in urls:
        run("curl", "-s", "-m", "3", "-A", "Mozilla/5.0 (X11; Linux x86_64)", "-H", "Accept: text/html", url)
    worker.join(5)
    for number, head in enumerate(heads):
        save("blockpagerequest", "curl-%d" % number, head + struct.pack(">I", 1001))


def capture_web_api(scratch):
    config = os.path.join(scratch, "webapi.json")
    with open(config, "w") as out:
        json.dump({"accounts": {"user@example.test": {"password": "secret", "profile_id": 77, "agent_limit": 3,
                                                      "devices": [{"uid": "dev-1", "token": 1001,
                                                                   "profile_id": 77}]}},
                   "myip": "203.0.113.7"}, out)
    ready = os.path.join(scratch, "webapi.ready")
    webapi = subprocess.Popen([sys.executable, os.path.join(STANDIN, "webapi.py"), "--config", config,
                               "--state", os.path.join(scratch, "webapi.state"), "--ready", ready])
    wait_for(ready)
    try:
        calls = {"profile": ("getLimitedProfile", ["dev-1", "host", "0.1.0", "Debian 12", "127.0.0.1"], True),
                 "register": ("getLimitedProfile", ["", "host", "0.1.0", "Debian 12", "127.0.0.1"], True),
                 "login-check": ("getLimitedProfile", ["", "", "", "", ""], True),
                 "refused": ("getLimitedProfile", ["", "", "", "", ""], False),
                 "myip": ("myip", [], False), "updatenic": ("updateNic", [77, "host"], True),
                 "supporting": ("getLinuxSupporting", [], False), "certificate": ("getSSLCertificate", [], False),
                 "sendlog": ("sendLog", ["dev-1", "line", ""], False)}
        ca = os.path.join(os.environ["DNSAGENT_TEST_CA"], "ca.pem")
        for name, (method, params, right) in calls.items():
            body = json.dumps({"id": 0, "jsonrpc": "2.0", "method": method, "params": params})
            user = "user@example.test:" + ("secret" if right else "wrong")
            result = run("curl", "-s", "-m", "5", "--cacert", ca, "-u", user, "-H", "Content-Type: application/json",
                         "--data-binary", body, "https://cloud.test/api/json/v2")
            if result.stdout:
                save("webapi", name, result.stdout)
    finally:
        webapi.terminate()
        webapi.wait()


def capture_files():
    with open("/etc/sudoers", "rb") as sudoers:
        save("sudoers", "debian", provided(b"%sudo,%wheel") + sudoers.read())
    save("sudoers", "edited", provided(b"alice, %staff") + b"Defaults\tenv_reset\nroot ALL=(ALL:ALL) ALL\n"
         b"  %sudo   ALL=(ALL:ALL) ALL\n@includedir /etc/sudoers.d\n%sudo ALL=(root)NOPASSWD:/usr/sbin/dnsagentgui\n")
    with open("/etc/resolv.conf", "rb") as resolv:
        save("resolvconf", "sandbox", resolv.read())
    save("resolvconf", "network-manager", b"# Generated by NetworkManager\nsearch lan example.test\n"
         b"nameserver 192.168.1.1\nnameserver fe80::1%eth0\noptions edns0 trust-ad\n")
    save("resolvconf", "stub", b"# This is /run/systemd/resolve/stub-resolv.conf\n\nnameserver 127.0.0.53\n"
         b"options edns0 trust-ad\nsearch .\n")
    for name, text in {"default": b"%sudo,%wheel", "users": b"alice, bob ,%staff,%domain-users,machine$",
                       "rejected": b"ALL, !mallory, #1001, \"quoted\", User_Alias, %ADMINS"}.items():
        save("permittedusers", name, text)
    # Versions: two packed numbers, two texts.
    save("version", "offer", provided(b"0.1.0", b"0.2.0",
                                      tail=struct.pack(">qqqq", 1048576, 4194304, 200010003, 10000)))
    save("settings", "service",
         b"[ACCESS]\nPERMITTED_USERS=\"%sudo, %wheel\"\n\n[CONTROL]\nDNS=true\n\n"
         b"[USER]\nPROFILEID=77\nTOKEN=1001\nUID=dev-1\n")
    record = b"PIN\x01\x02" + struct.pack(">II", 2, 96 * 1024) + bytes(range(16))
    save("settings", "desktop-program",
         b"[coord]\nx=640\ny=-20\n\n[user]\nmp=@ByteArray(" + record + b")\nuserdata=@ByteArray(" +
         bytes(range(24)) + b"\\x1\\0\\t" + b")\n")
    save("settings", "legacy", b"[user]\nmp=@ByteArray(" + hashlib.sha512(b"1234user").digest().replace(
        b"\\", b"\\\\").replace(b"\0", b"\\0") + b")\nuserdata=@ByteArray(user)\n")
    save("credentialstore", "current", provided(record, b"1234") + bytes(range(24, 80)))
    save("credentialstore", "legacy", provided(hashlib.sha512(b"1234user").digest(), b"1234") + b"user")


def main():
    if not os.environ.get("DNSAGENT_SANDBOX"):
        sys.exit("capture: run inside scripts/sandbox")
    scratch = tempfile.mkdtemp()
    try:
        capture_dns(scratch)
        capture_control(scratch)
        capture_block_page()
        capture_web_api(scratch)
        capture_files()
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
