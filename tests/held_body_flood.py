#!/usr/bin/env python3
"""kavi-serve under 1,024 descriptors, flooded without the secret by 1,100 connections that each send
a complete head announcing a body and then never send it.

Paths that take no body are answered from the head, and slow senders make room under the cap, so
every authorised call must still be answered within a second.

    python3 tests/held_body_flood.py build/release/kavi-serve
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SERVE = sys.argv[1]
FLOOD = 1100
CALLS = 15


def authorised_call(port, secret):
    body = json.dumps({"path": "/"}).encode()
    head = (
        f"POST /ipc/file_exists HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer {secret}\r\n"
        f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n"
    ).encode()
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.settimeout(1)
            s.sendall(head + body)
            status = s.recv(64).split(b"\r\n")[0].decode()
    except OSError as e:
        status = f"no answer ({e.__class__.__name__})"
    return status, time.monotonic() - started


def main():
    home = tempfile.mkdtemp(prefix="kavi-held-body-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))
    proc = subprocess.Popen(["prlimit", "--nofile=1024", SERVE], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    flood = []
    try:
        m = re.search(r"http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]+)", proc.stdout.readline())
        if not m:
            raise SystemExit("kavi-serve did not start")
        port, secret = int(m.group(1)), m.group(2)
        host = f"127.0.0.1:{port}"
        heads = [
            f"GET / HTTP/1.1\r\nHost: {host}\r\nContent-Length: 1000\r\n\r\n",
            f"POST /ipc/write_file HTTP/1.1\r\nHost: {host}\r\nContent-Length: 1000\r\n\r\n",
            f"GET /asset?token=0&path=x HTTP/1.1\r\nHost: {host}\r\nContent-Length: 1000\r\n\r\n",
        ]
        for i in range(FLOOD):
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=2)
                s.sendall(heads[i % len(heads)].encode())
                flood.append(s)
            except OSError:
                pass
        results = []
        for _ in range(CALLS):
            results.append(authorised_call(port, secret))
            time.sleep(0.1)
        answered = [t for status, t in results if status == "HTTP/1.1 200 OK"]
        slowest = max(t for _, t in results)
        if len(answered) != CALLS or slowest > 1:
            print(f"held-body flood FAILED: {len(answered)} of {CALLS} authorised calls answered, "
                  f"slowest {slowest * 1000:.0f} ms; answers {[s for s, _ in results]}")
            sys.exit(1)
        print(f"held-body flood: {len(flood)} held heads under 1024 descriptors, {CALLS} of {CALLS} authorised "
              f"calls answered, slowest {slowest * 1000:.0f} ms")
    finally:
        for s in flood:
            s.close()
        proc.kill()
        proc.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
