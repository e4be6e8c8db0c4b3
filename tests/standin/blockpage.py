#!/usr/bin/python3
"""Stand-in for the block-page server: HTTP/1.1 on 127.0.0.3:80 (more addresses with --address).

It answers "/blocked?hostname=…&token=…&url=…" with an HTML page that shows the three values as they were
received (not decoded, HTML-escaped) and ends with "</html>"; every other path gets a 404 page. Connections
are kept open between requests (Content-Length framing), as a real server does. Requests in absolute form
("GET http://127.0.0.3/blocked?… HTTP/1.1"), as the relay sends them, are accepted like origin-form ones.

Every request received is logged as one JSON line: the server address it came to, the number of its
connection (counted from 1 over all addresses), method, target, version, headers and the query values.

The control file (JSON, re-read whenever it changes) sets faults:
  {"delay_ms": 0,               # wait this long before answering
   "close_early": false,        # send the headers and half the page, then close the connection
   "no_html_end": false,        # answer a page without "</html>" (framing still correct)
   "close_after_answer": false  # close the connection after every answer
  }
Standard library only, no code shared with the product.
"""
import argparse
import html
import json
import os
import socketserver
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from controlfile import ControlFile  # noqa: E402


def split_query(query):
    values = {}
    for piece in query.split("&"):
        if "=" in piece:
            key, value = piece.split("=", 1)
            values[key] = value
    return values


def page(status, title, body):
    return (status, "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%s</title></head>\n<body>\n%s\n"
            "</body>\n</html>\n" % (title, body))


class BlockPageServer:
    def __init__(self, log_path, control_path):
        self.log_path = log_path
        self.control_file = ControlFile(control_path)
        self.control = {}
        self.connections = 0
        self.lock = threading.Lock()

    def reload(self):
        self.control_file.reload()
        self.control = self.control_file.settings

    def next_connection(self):
        with self.lock:
            self.connections += 1
            return self.connections

    def log(self, entry):
        with self.lock:
            if self.log_path:
                with open(self.log_path, "a") as f:
                    f.write(json.dumps(entry) + "\n")

    def current_control(self):
        with self.lock:
            self.reload()
            return dict(self.control)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server.blockpage
        conn = self.request
        serial = server.next_connection()
        local = conn.getsockname()[0]
        buf = b""
        while True:
            while b"\r\n\r\n" not in buf:
                try:
                    data = conn.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                buf += data
            head, buf = buf.split(b"\r\n\r\n", 1)
            lines = head.decode("utf-8", "replace").split("\r\n")
            parts = lines[0].split(" ")
            method, target, version = (parts + ["", "", ""])[:3]
            headers = {}
            for line in lines[1:]:
                if ":" in line:
                    name, value = line.split(":", 1)
                    headers[name.strip().lower()] = value.strip()
            path = target
            for scheme in ("http://", "https://"):
                if path.startswith(scheme):
                    rest = path[len(scheme):]
                    path = "/" + rest.split("/", 1)[1] if "/" in rest else "/"
            path_only, _, query = path.partition("?")
            values = split_query(query)
            server.log({"time": time.time(), "server": local, "conn": serial, "method": method, "target": target,
                        "version": version, "headers": headers, "path": path_only, "query": values,
                        "line_count": len(parts)})

            control = server.current_control()
            if method == "GET" and path_only == "/blocked":
                shown = "\n".join('<p id="%s">%s</p>' % (key, html.escape(values.get(key, "")))
                                  for key in ("hostname", "token", "url"))
                status, text = page("200 OK", "Blocked", "<h1>Blocked</h1>\n" + shown)
            else:
                status, text = page("404 Not Found", "Not found", "<h1>Not found</h1>")
            if control.get("no_html_end"):
                text = text.replace("</html>", "")
            body = text.encode("utf-8")
            closing = bool(control.get("close_after_answer")) or headers.get("connection", "").lower() == "close"
            answer = ("HTTP/1.1 %s\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\n%s\r\n"
                      % (status, len(body), "Connection: close\r\n" if closing else "")).encode() + body
            if control.get("delay_ms"):
                time.sleep(control["delay_ms"] / 1000.0)
            try:
                if control.get("close_early"):
                    conn.sendall(answer[:len(answer) - len(body) // 2])
                    return
                conn.sendall(answer)
            except OSError:
                return
            if closing:
                return


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--address", action="append", help="address to listen on (repeatable; 127.0.0.3)")
    parser.add_argument("--port", type=int, default=80)
    parser.add_argument("--log", help="JSON-lines file of every request received")
    parser.add_argument("--control", help="JSON control file (faults)")
    parser.add_argument("--ready", help="file created once the sockets listen")
    args = parser.parse_args()
    blockpage = BlockPageServer(args.log, args.control)
    servers = []
    for address in args.address or ["127.0.0.3"]:
        server = Server((address, args.port), Handler)
        server.blockpage = blockpage
        servers.append(server)
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    if args.ready:
        open(args.ready, "w").close()
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
