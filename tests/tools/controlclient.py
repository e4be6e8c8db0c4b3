#!/usr/bin/python3
"""Test client for the control channel: stands in for the desktop program's end.

Connects to the service's local socket, sends each message given as one frame (a 16-bit big-endian body
length, a 32-bit big-endian text byte length, the text as UTF-16 big-endian), or any raw bytes, and prints
every frame it receives, one line each ("received: TEXT").

  controlclient.py [--socket PATH] [--wait SECONDS] ITEM...

An ITEM is a message text ("LOGIN", "CHECKUID|dXNlcjpwYXNz"), or "hex:" followed by raw bytes in
hexadecimal, sent as they are (for malformed frames). The client then reads for --wait seconds, or until
the service closes the connection ("closed by the service"). Standard library only, no code shared with the
product.
"""
import argparse
import os
import socket
import struct
import sys
import time

SOCKET_NAME = "localSocketAgentQuorix"


def default_socket_path():
    return os.path.join(os.environ.get("TMPDIR") or "/tmp", SOCKET_NAME)


def encode(text):
    data = text.encode("utf-16-be")
    body = struct.pack("!I", len(data)) + data
    return struct.pack("!H", len(body)) + body


def decode_frames(buffer):
    """Returns (messages, rest): every complete frame in buffer, and the bytes after the last of them.
    A malformed frame is returned as None."""
    messages = []
    while len(buffer) >= 2:
        (size,) = struct.unpack("!H", buffer[:2])
        if len(buffer) < 2 + size:
            break
        body, buffer = buffer[2:2 + size], buffer[2 + size:]
        if len(body) < 4:
            messages.append(None)
            continue
        (text_bytes,) = struct.unpack("!I", body[:4])
        if text_bytes != len(body) - 4 or text_bytes % 2:
            messages.append(None)
            continue
        messages.append(body[4:].decode("utf-16-be", "surrogatepass"))
    return messages, buffer


class ControlClient:
    """One connection to the service's control channel."""

    def __init__(self, path=None, timeout=5.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        try:
            self.sock.connect(path or default_socket_path())
        except OSError:
            self.sock.close()
            raise
        self.buffer = b""
        self.closed = False
        self.messages = []

    def send(self, text):
        self.send_raw(encode(text))

    def send_raw(self, data):
        self.sock.sendall(data)

    def read(self, timeout):
        """Reads what arrives within timeout seconds (less if the service closes); returns the new messages."""
        deadline = time.monotonic() + timeout
        new = []
        while not self.closed:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                break
            except (ConnectionResetError, BrokenPipeError):
                data = b""
            if not data:
                self.closed = True
                break
            messages, self.buffer = decode_frames(self.buffer + data)
            new += messages
        self.messages += new
        return new

    def wait_closed(self, timeout):
        """True when the service closed the connection within timeout seconds."""
        self.read(timeout)
        return self.closed

    def close(self):
        self.sock.close()


def session(path, items, wait, say):
    """Connects, sends each item, reads for wait seconds; reports every step through say(line). Returns the
    exit status: 0 once connected, 1 when the connection could not be made."""
    try:
        client = ControlClient(path)
    except OSError as e:
        say("cannot connect to %s: %s" % (path, e))
        return 1
    say("connected to %s" % path)
    try:
        for item in items:
            if item.startswith("hex:"):
                client.send_raw(bytes.fromhex(item[4:]))
                say("sent bytes: %s" % item[4:])
            else:
                client.send(item)
                say("sent: %s" % item)
    except OSError as e:
        say("sending failed: %s" % e)
    for message in client.read(wait):
        say("received: %s" % message if message is not None else "received a malformed frame")
    if client.closed:
        say("closed by the service")
    client.close()
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--socket", default=default_socket_path(), help="path of the service's socket")
    parser.add_argument("--wait", type=float, default=0.5, help="seconds to read after sending")
    parser.add_argument("items", nargs="*", metavar="ITEM")
    args = parser.parse_args()
    return session(args.socket, args.items, args.wait, lambda line: print(line, flush=True))


if __name__ == "__main__":
    sys.exit(main())
