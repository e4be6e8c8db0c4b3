#!/usr/bin/python3
"""Stand-in file server for downloads: HTTP on 127.0.0.5:80 (files.test in the sandbox).

  /files/NAME?size=N        N bytes (default 1000) of a fixed pattern, with Content-Length
  /nolength/NAME?size=N     the same without Content-Length (the end is the closing of the connection)
  /slow/NAME?size=N&chunk=C&pause_ms=P
                            C bytes every P ms
  /stall/NAME?size=N        headers and half the bytes, then nothing (the connection stays open)
  /redirect/NAME?to=PATH    302 to PATH (default /files/NAME)
  /missing/NAME             404
  /status/NAME?code=N       status N with a short body and no Location (a 300 that cannot be followed)
Every request is appended as a JSON line to --log. Standard library only.
"""
import argparse
import json
import threading
import time
import urllib.parse

import httpstandin


def pattern(size):
    block = bytes(range(256))
    return (block * (size // 256 + 1))[:size]


class Handler(httpstandin.Handler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        parts = url.path.split("/", 2)
        kind = parts[1] if len(parts) > 1 else ""
        name = parts[2] if len(parts) > 2 else ""
        self.server.record({"path": self.path, "time": time.time()})
        size = int(query.get("size", 1000))
        body = pattern(size)
        if kind == "files":
            self.send(200, body)
        elif kind == "nolength":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
        elif kind == "slow":
            chunk = int(query.get("chunk", 100))
            pause = int(query.get("pause_ms", 100)) / 1000.0
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            for offset in range(0, size, chunk):
                try:
                    self.wfile.write(body[offset:offset + chunk])
                    self.wfile.flush()
                except OSError:
                    return
                time.sleep(pause)
        elif kind == "stall":
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.write(body[:size // 2])
            self.wfile.flush()
            self.server.stop.wait(600)
            self.close_connection = True
        elif kind == "status":
            self.send(int(query.get("code", 200)), b"status page\n")
        elif kind == "redirect":
            self.send_response(302)
            self.send_header("Location", query.get("to", "/files/" + name))
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.send(404, b"not found\n")


class Server(httpstandin.Server):
    def record(self, entry):
        if self.log_path:
            with self.lock, open(self.log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--address", default="127.0.0.5")
    parser.add_argument("--port", type=int, default=80)
    parser.add_argument("--log")
    parser.add_argument("--ready", help="file created once the socket listens")
    args = parser.parse_args()
    server = Server((args.address, args.port), Handler)
    server.log_path = args.log
    server.lock = threading.Lock()
    server.stop = threading.Event()
    if args.ready:
        open(args.ready, "w").close()
    server.serve_forever()


if __name__ == "__main__":
    main()
