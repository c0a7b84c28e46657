#!/usr/bin/env python3
"""kavi-serve stopped with SIGTERM while commands still run on its workers, round after round.

A command that answers after the server has stopped must not bring the process down on its way
out: every round must end with exit status 0 (a sanitizer build also reports any use of freed
memory on stderr, which fails the round).

    python3 tests/stop_in_flight.py build/test/kavi-serve [rounds]
"""
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SERVE = sys.argv[1]
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 12
CALLERS = 8


def chunks(page, n=400, dim=96):
    return [{"page_id": page, "chunk_index": i, "chunk_text": f"第{i}段", "heading_path": "",
             "embedding": [random.random() for _ in range(dim)]} for i in range(n)]


def one_round(round_no, work):
    home = tempfile.mkdtemp(prefix="kavi-stop-")
    project = os.path.join(home, "novel")
    os.makedirs(project)
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), ASAN_OPTIONS="detect_leaks=0")
    err_path = os.path.join(home, "stderr.log")
    with open(err_path, "wb") as err:
        proc = subprocess.Popen([SERVE], env=env, stdout=subprocess.PIPE, stderr=err, text=True)
    try:
        m = re.search(r"http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]+)", proc.stdout.readline())
        if not m:
            raise SystemExit(f"round {round_no}: kavi-serve did not start")
        base, token = f"http://127.0.0.1:{m.group(1)}", m.group(2)
        sent = threading.Barrier(CALLERS + 1)

        def caller(k):
            body = json.dumps({"projectPath": project, "pageId": f"p{k}", "chunks": work[k]}).encode()
            req = urllib.request.Request(f"{base}/ipc/vector_upsert_chunks", data=body, method="POST",
                                         headers={"Content-Type": "application/json",
                                                  "Authorization": f"Bearer {token}"})
            sent.wait()
            try:
                urllib.request.urlopen(req, timeout=30).read()
            except Exception:
                pass  # the server went away first: expected

        threads = [threading.Thread(target=caller, args=(k,)) for k in range(CALLERS)]
        for t in threads:
            t.start()
        sent.wait()
        # Long enough for the requests to reach the workers, short of their answers.
        time.sleep(random.uniform(0.02, 0.12))
        proc.send_signal(signal.SIGTERM)
        rc = proc.wait(timeout=60)
        for t in threads:
            t.join(timeout=35)
        with open(err_path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if rc != 0 or "Sanitizer" in text:
            tail = "\n".join(text.splitlines()[-200:])
            raise SystemExit(f"round {round_no}: kavi-serve stopped with status {rc}\n{tail}")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    work = [chunks(f"p{k}") for k in range(CALLERS)]
    for round_no in range(ROUNDS):
        one_round(round_no, work)
    print(f"stop in flight: {ROUNDS} rounds, every stop clean")


if __name__ == "__main__":
    main()
