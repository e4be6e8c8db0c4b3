#!/usr/bin/python3
"""A stand-in for the cabinet's engine host (dnsagentcabinet) that speaks the pipe's frames: it records every
message the program sends (FAKE_HOST_LOG, one JSON string a line, after a line "pid N"), sends the messages of
FAKE_HOST_SEND (a JSON list; "hex:..." items are sent as raw bytes) once started, answers "deletecookies" with
"cookiesdeleted", and ends on "quit", at the end of its input, or after sending when FAKE_HOST_EXIT gives a
status."""
import json
import os
import struct
import sys


def frame(text):
    body = text.encode("utf-16-be")
    body = struct.pack(">I", len(body)) + body
    return struct.pack(">H", len(body)) + body


def send(data):
    os.write(1, data)


def main():
    log = open(os.environ["FAKE_HOST_LOG"], "a", buffering=1)
    log.write("pid %d\n" % os.getpid())
    for item in json.loads(os.environ.get("FAKE_HOST_SEND", "[]")):
        send(bytes.fromhex(item[4:]) if item.startswith("hex:") else frame(item))
    if "FAKE_HOST_EXIT" in os.environ:
        sys.exit(int(os.environ["FAKE_HOST_EXIT"]))
    buffer = b""
    while True:
        data = os.read(0, 65536)
        if not data:
            return
        buffer += data
        while len(buffer) >= 2:
            size = struct.unpack(">H", buffer[:2])[0]
            if len(buffer) < 2 + size:
                break
            text = buffer[6:2 + size].decode("utf-16-be")
            buffer = buffer[2 + size:]
            log.write(json.dumps(text) + "\n")
            if text == "deletecookies":
                send(frame("cookiesdeleted"))
            if text == "quit":
                return


if __name__ == "__main__":
    main()
