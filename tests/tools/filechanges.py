#!/usr/bin/python3
"""Counts the times a file is written or replaced, for a while: every write closed on it and every rename onto
its name, as inotify on its directory reports them.

  filechanges.py PATH SECONDS

Prints the count when the time is up. Standard library only (inotify through ctypes).
"""
import ctypes
import os
import select
import struct
import sys
import time

IN_CLOSE_WRITE = 0x008
IN_MOVED_TO = 0x080
IN_CREATE = 0x100


def main():
    path, seconds = sys.argv[1], float(sys.argv[2])
    directory, name = os.path.split(os.path.abspath(path))
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK)
    if fd < 0 or libc.inotify_add_watch(fd, directory.encode(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0:
        sys.exit("filechanges: inotify: " + os.strerror(ctypes.get_errno()))
    print("watching", flush=True)
    count = 0
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        if not select.select([fd], [], [], left)[0]:
            continue
        data = os.read(fd, 65536)
        pos = 0
        while pos < len(data):
            _wd, mask, _cookie, length = struct.unpack_from("iIII", data, pos)
            event_name = data[pos + 16:pos + 16 + length].rstrip(b"\0").decode(errors="replace")
            pos += 16 + length
            # A symbolic link made at the path has no write to close: its creation counts.
            if event_name == name and mask & (IN_CLOSE_WRITE | IN_MOVED_TO) or (
                    event_name == name and mask & IN_CREATE and os.path.islink(path)):
                count += 1
    print(count)


if __name__ == "__main__":
    main()
