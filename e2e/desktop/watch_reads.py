#!/usr/bin/env python3
"""Reports which files under a folder are opened and read, as they are: one line "open <path>" or
"read <path>" per event, after a first line "ready" once every folder is watched. Runs until ended.
  watch_reads.py <folder> <log file>"""
import ctypes
import ctypes.util
import os
import struct
import sys

IN_ACCESS, IN_OPEN = 0x001, 0x020
libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)


def main():
    root, log_path = sys.argv[1], sys.argv[2]
    fd = libc.inotify_init()
    if fd < 0:
        raise SystemExit(f"inotify: {os.strerror(ctypes.get_errno())}")
    folders = {}
    for folder, _, _ in os.walk(root):
        wd = libc.inotify_add_watch(fd, folder.encode(), IN_ACCESS | IN_OPEN)
        if wd < 0:
            raise SystemExit(f"inotify {folder}: {os.strerror(ctypes.get_errno())}")
        folders[wd] = folder
    with open(log_path, "w", buffering=1) as log:
        log.write("ready\n")
        while True:
            data = os.read(fd, 65536)
            at = 0
            while at < len(data):
                wd, mask, _, size = struct.unpack_from("iIII", data, at)
                name = data[at + 16 : at + 16 + size].rstrip(b"\0").decode("utf-8", "replace")
                at += 16 + size
                if name:
                    kind = "read" if mask & IN_ACCESS else "open"
                    log.write(f"{kind} {os.path.join(folders.get(wd, '?'), name)}\n")


if __name__ == "__main__":
    main()
