#!/usr/bin/python3
"""Stand-in for a public DNS-over-HTTPS resolver, as a browser uses one past the system's resolver:
RFC 8484 on https://127.0.0.8/dns-query (GET with ?dns=, or POST application/dns-message), with a server
certificate it issues itself from the sandbox's test CA at start (DNSAGENT_TEST_CA).

Every A query is answered 192.0.2.98 (a documentation address: a browser's connection to it fails at once in
the sandbox), any other type with no records; each question is logged as one JSON line {"name", "type"}.
Standard library only, no code shared with the product.
"""
import argparse
import base64
import json
import os
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpstandin import Handler as QuietHandler, TLSServer, tls_context  # noqa: E402
from resolver import FormatError, parse_query  # noqa: E402

ANSWER = socket.inet_aton("192.0.2.98")


def answer(query):
    qid, flags, questions, question_bytes, _ = parse_query(query)
    reply_flags = 0x8180 | (flags & 0x0100)
    answers = b""
    count = 0
    for name, qtype, qclass in questions:
        if qtype == 1 and qclass == 1:
            answers += b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + ANSWER
            count += 1
    return struct.pack("!HHHHHH", qid, reply_flags, len(questions), count, 0, 0) + question_bytes + answers, questions


class Handler(QuietHandler):
    content_type = "application/dns-message"

    def do_GET(self):
        path, _, query = self.path.partition("?")
        params = dict(p.partition("=")[::2] for p in query.split("&") if p)
        encoded = params.get("dns", "")
        try:
            message = base64.urlsafe_b64decode(encoded + "=" * (-len(encoded) % 4))
        except ValueError:
            message = b""
        self.respond(path, message)

    def do_POST(self):
        self.respond(self.path.partition("?")[0], self.read_body())

    def respond(self, path, message):
        if path != "/dns-query" or not message:
            self.send(400, b"")
            return
        try:
            reply, questions = answer(message)
        except FormatError:
            self.send(400, b"")
            return
        with self.server.lock:
            with open(self.server.log_path, "a") as log:
                for name, qtype, _ in questions:
                    log.write(json.dumps({"name": name, "type": qtype}) + "\n")
        self.send(200, reply)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--address", default="127.0.0.8")
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--log", required=True, help="JSON lines, one per question received")
    parser.add_argument("--control", help="unused; accepted as every stand-in does")
    parser.add_argument("--ready", help="file created once the server listens")
    args = parser.parse_args()
    server = TLSServer((args.address, args.port), Handler, tls_context("doh", addresses=[args.address],
                                                                       alpn=["http/1.1"]))
    server.log_path = args.log
    server.lock = threading.Lock()
    open(args.log, "a").close()
    if args.ready:
        open(args.ready, "w").close()
    server.serve_forever()


if __name__ == "__main__":
    main()
