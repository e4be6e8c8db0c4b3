#!/usr/bin/python3
"""Stand-in for the filtering resolver: DNS over UDP and TCP on 127.0.0.2:53.

It reads the tag record (the last additional record: root name, TYPE 65517, class IN, RDLENGTH 4, RDATA
the token), logs every query it receives as one JSON line, answers a small test zone and answers the
names on the blocklist of the token's profile with the block-page server's address.

The control file (JSON, re-read whenever it changes) sets profiles and faults:
  {"blocklists": {"<token>": ["name", ...]},
   "drop": 0,            # drop the next N queries (or true: all)
   "delay_ms": 0,        # delay every reply
   "duplicate": false,   # send every reply twice
   "tcp_idle_close_ms": 0  # close a TCP connection that stays idle this long
  }
Queries received over TCP carry "conn" in the log: the number of their connection, counted from 1.
Standard library only, no code shared with the product.
"""
import argparse
import json
import os
import select
import socket
import socketserver
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from controlfile import ControlFile  # noqa: E402

TAG_TYPE = 65517
BLOCK_PAGE_ADDRESS = "127.0.0.3"

# name -> list of (type, rdata bytes)
ZONE = {
    "www.example.test": [(1, socket.inet_aton("192.0.2.10"))],
    "mail.example.test": [(1, socket.inet_aton("192.0.2.11"))],
    "cloud.test": [(1, socket.inet_aton("127.0.0.4"))],
    "blocked.example.test": [(1, socket.inet_aton("192.0.2.66"))],
    "adult.example.test": [(1, socket.inet_aton("192.0.2.67"))],
}
WILDCARD_SUFFIX = ".wild.test"  # any name under it answers 192.0.2.99
DEFAULT_BLOCKLIST = ["blocked.example.test"]


class FormatError(Exception):
    pass


def read_name(msg, pos):
    labels = []
    jumps = 0
    end = None
    while True:
        if pos >= len(msg):
            raise FormatError("name runs past the end")
        length = msg[pos]
        if length == 0:
            pos += 1
            break
        if length & 0xC0 == 0xC0:
            if pos + 1 >= len(msg):
                raise FormatError("truncated pointer")
            if end is None:
                end = pos + 2
            pos = ((length & 0x3F) << 8) | msg[pos + 1]
            jumps += 1
            if jumps > 20:
                raise FormatError("pointer loop")
            continue
        if length & 0xC0:
            raise FormatError("bad label")
        labels.append(msg[pos + 1:pos + 1 + length].decode("ascii", "replace"))
        pos += 1 + length
    return ".".join(labels), (end if end is not None else pos)


def parse_query(msg):
    if len(msg) < 12:
        raise FormatError("shorter than a header")
    qid, flags, qd, an, ns, ar = struct.unpack("!HHHHHH", msg[:12])
    pos = 12
    questions = []
    for _ in range(qd):
        name, pos = read_name(msg, pos)
        if pos + 4 > len(msg):
            raise FormatError("truncated question")
        qtype, qclass = struct.unpack("!HH", msg[pos:pos + 4])
        pos += 4
        questions.append((name, qtype, qclass))
    question_end = pos
    records = []
    for _ in range(an + ns + ar):
        start = pos
        name, pos = read_name(msg, pos)
        if pos + 10 > len(msg):
            raise FormatError("truncated record")
        rtype, rclass, ttl, rdlen = struct.unpack("!HHIH", msg[pos:pos + 10])
        pos += 10
        rdata = msg[pos:pos + rdlen]
        if len(rdata) != rdlen:
            raise FormatError("truncated rdata")
        pos += rdlen
        records.append({"name": name, "type": rtype, "class": rclass, "ttl": ttl, "rdata": rdata,
                        "raw": msg[start:pos]})
    if pos != len(msg):
        raise FormatError("trailing bytes")
    additional = records[an + ns:]
    return qid, flags, questions, msg[12:question_end], additional


def build_reply(qid, flags, questions, question_bytes, token, control):
    rd = flags & 0x0100
    opcode = flags & 0x7800
    answers = []
    rcode = 0
    if not questions:
        rcode = 1
    else:
        name, qtype, _ = questions[0]
        lname = name.lower()
        blocked = control.get("blocklists", {}).get(str(token), DEFAULT_BLOCKLIST if token else [])
        if lname in [b.lower() for b in blocked]:
            if qtype in (1, 255):
                answers.append((1, socket.inet_aton(BLOCK_PAGE_ADDRESS)))
        elif lname in ZONE:
            answers = [(t, d) for t, d in ZONE[lname] if qtype in (t, 255)]
        elif lname.endswith(WILDCARD_SUFFIX):
            if qtype in (1, 255):
                answers.append((1, socket.inet_aton("192.0.2.99")))
        elif lname == "big.example.test" and qtype == 16:
            answers = [(16, bytes([200]) + b"x" * 200) for _ in range(20)]
        else:
            rcode = 3
    out_flags = 0x8000 | opcode | rd | 0x0080 | 0x0400 | rcode
    header = struct.pack("!HHHHHH", qid, out_flags, len(questions), len(answers), 0, 0)
    body = bytearray(question_bytes)
    for rtype, rdata in answers:
        body += struct.pack("!HHHIH", 0xC00C, rtype, 1, 60, len(rdata)) + rdata
    return header + bytes(body)


class Resolver:
    def __init__(self, log_path, control_path):
        self.log_path = log_path
        self.control_file = ControlFile(control_path)
        self.control = {}
        self.dropped = 0
        self.connections = 0  # TCP connections accepted so far; each query logged over TCP names its own
        self.lock = threading.Lock()

    def reload(self):
        if self.control_file.reload():
            self.dropped = 0
        self.control = self.control_file.settings

    def handle(self, msg, proto, conn=None):
        """Returns the list of replies to send (possibly empty)."""
        with self.lock:
            self.reload()
            control = dict(self.control)
            entry = {"proto": proto, "time": time.time(), "raw": msg.hex()}
            if conn is not None:
                entry["conn"] = conn
            try:
                qid, flags, questions, qbytes, additional = parse_query(msg)
            except FormatError as e:
                entry["error"] = str(e)
                self.log(entry)
                return []
            entry["id"] = qid
            entry["name"] = questions[0][0] if questions else None
            entry["type"] = questions[0][1] if questions else None
            entry["arcount"] = len(additional)
            tag = additional[-1] if additional else None
            token = None
            if tag and tag["type"] == TAG_TYPE:
                entry["tag_ok"] = (tag["name"] == "" and tag["class"] == 1 and tag["ttl"] == 0
                                   and len(tag["rdata"]) == 4)
                if len(tag["rdata"]) == 4:
                    token = struct.unpack("!I", tag["rdata"])[0]
            entry["token"] = token
            self.log(entry)
            drop = control.get("drop", 0)
            if drop is True or (isinstance(drop, int) and self.dropped < drop):
                self.dropped += 1
                return []
        reply = build_reply(qid, flags, questions, qbytes, token, control)
        delay = control.get("delay_ms", 0)
        if delay:
            time.sleep(delay / 1000.0)
        return [reply, reply] if control.get("duplicate") else [reply]

    def log(self, entry):
        if self.log_path:
            with open(self.log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")


def serve_udp(resolver, address, port, ready):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((address, port))
    if ready:
        open(ready, "w").close()

    def answer(msg, peer):
        for reply in resolver.handle(msg, "udp"):
            sock.sendto(reply, peer)

    while True:
        msg, peer = sock.recvfrom(65535)
        if resolver.control.get("delay_ms"):
            threading.Thread(target=answer, args=(msg, peer), daemon=True).start()
        else:
            answer(msg, peer)


class TCPHandler(socketserver.BaseRequestHandler):
    def handle(self):
        resolver = self.server.resolver
        conn = self.request
        with resolver.lock:
            resolver.connections += 1
            serial = resolver.connections
        buf = b""
        write_lock = threading.Lock()
        last_activity = [time.monotonic()]
        while True:
            with resolver.lock:
                resolver.reload()
                idle = resolver.control.get("tcp_idle_close_ms", 0)
            # Polls, so that a "tcp_idle_close_ms" written while the connection is open applies to it too.
            readable, _, _ = select.select([conn], [], [], 0.05)
            if not readable:
                if idle and (time.monotonic() - last_activity[0]) * 1000 >= idle:
                    return  # closed as an idle connection, as real resolvers do
                continue
            try:
                data = conn.recv(65536)
            except OSError:
                return
            if not data:
                return
            last_activity[0] = time.monotonic()
            buf += data
            while len(buf) >= 2:
                length = struct.unpack("!H", buf[:2])[0]
                if len(buf) < 2 + length:
                    break
                msg, buf = buf[2:2 + length], buf[2 + length:]

                def answer(msg=msg):
                    for reply in resolver.handle(msg, "tcp", serial):
                        with write_lock:
                            try:
                                conn.sendall(struct.pack("!H", len(reply)) + reply)
                            except OSError:
                                pass
                        last_activity[0] = time.monotonic()

                if resolver.control.get("delay_ms"):
                    threading.Thread(target=answer, daemon=True).start()
                else:
                    answer()


class TCPServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--address", default="127.0.0.2")
    parser.add_argument("--port", type=int, default=53)
    parser.add_argument("--log", help="JSON-lines file of every query received")
    parser.add_argument("--control", help="JSON control file (profiles and faults)")
    parser.add_argument("--no-tcp", action="store_true")
    parser.add_argument("--ready", help="file created once the sockets listen")
    args = parser.parse_args()
    resolver = Resolver(args.log, args.control)
    if not args.no_tcp:
        server = TCPServer((args.address, args.port), TCPHandler)
        server.resolver = resolver
        threading.Thread(target=server.serve_forever, daemon=True).start()
    serve_udp(resolver, args.address, args.port, args.ready)


if __name__ == "__main__":
    main()
