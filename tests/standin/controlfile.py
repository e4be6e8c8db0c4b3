"""A stand-in's JSON control file, re-read whenever it changes (standard library only)."""
import json
import os


class ControlFile:
    def __init__(self, path):
        self.path = path
        self.settings = {}
        self.stamp = None

    def reload(self):
        """Re-reads the file if it changed; returns True when it did. A missing or broken file means {}."""
        if not self.path:
            return False
        try:
            st = os.stat(self.path)
            stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        except FileNotFoundError:
            stamp = None
        if stamp == self.stamp:
            return False
        self.stamp = stamp
        try:
            with open(self.path) as f:
                self.settings = json.load(f) if stamp else {}
        except (OSError, ValueError):
            self.settings = {}
        return True
