#!/usr/bin/env python3
"""kavi-serve with few descriptors, flooded with connections that send nothing.

Accepting runs out of descriptors: the accept loop must rest instead of spinning, and a page's
request must still be answered (the oldest silent connections make room).

    python3 tests/descriptor_flood.py build/release/kavi-serve
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SERVE = sys.argv[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    home = tempfile.mkdtemp(prefix="kavi-flood-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))
    proc = subprocess.Popen(["prlimit", "--nofile=128", SERVE], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        m = re.search(r"http://127\.0\.0\.1:(\d+)/", proc.stdout.readline())
        if not m:
            raise SystemExit("kavi-serve did not start")
        port = int(m.group(1))
        silent = [socket.create_connection(("127.0.0.1", port)) for _ in range(400)]
        time.sleep(0.5)
        before = cpu_seconds(proc.pid)
        time.sleep(2)
        busy = (cpu_seconds(proc.pid) - before) / 2
        started = time.monotonic()
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
            status = s.recv(64).split(b"\r\n")[0].decode()
        waited = time.monotonic() - started
        for s in silent:
            s.close()
        failures = []
        if busy > 0.3:
            failures.append(f"the accept loop used {busy:.0%} of a core while out of descriptors")
        if status != "HTTP/1.1 200 OK" or waited > 3:
            failures.append(f"a page request got {status!r} after {waited:.1f} s")
        if failures:
            print("descriptor flood FAILED:\n  " + "\n  ".join(failures))
            sys.exit(1)
        print(f"descriptor flood: 400 silent connections under 128 descriptors, {busy:.0%} of a core, "
              f"page answered in {waited * 1000:.0f} ms")
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
