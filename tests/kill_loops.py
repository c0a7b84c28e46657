#!/usr/bin/env python3
"""Writes through kavi-serve while it is killed with SIGKILL at random moments, round after round.

After every kill the next start must show, for each kind of write, the last acknowledged value or
the one in flight when the process died (never an older one, never a torn file), and the settings
folder must hold no temporary file. Kinds: the settings document (write_app_state_atomic), a store
file (plugin:store set + save), an atomic file write, chunk upserts and rebuild commits of the
vector index.

    python3 tests/kill_loops.py build/release/kavi-serve [rounds]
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
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 10
SUBSTANCE = {"llmConfig": {"provider": "fake", "apiKey": "sk-kill-loop"}}


class Server:
    def __init__(self, env):
        self.proc = subprocess.Popen([SERVE], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]+)", line)
        if not m:
            raise SystemExit(f"kavi-serve did not start: {line!r}")
        self.base = f"http://127.0.0.1:{m.group(1)}"
        self.token = m.group(2)

    def call(self, name, args):
        req = urllib.request.Request(
            f"{self.base}/ipc/{name.replace('|', '%7C')}",
            data=json.dumps(args).encode(),
            headers={"Authorization": f"Bearer {self.token}", "Content-Type": "application/json"},
            method="POST",
        )
        with urllib.request.urlopen(req, timeout=20) as res:
            return json.loads(res.read())

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()


class Track:
    """The last acknowledged value of one kind of write and the one in flight."""

    def __init__(self):
        self.acked = None
        self.in_flight = None

    def allowed(self):
        return {self.acked, self.in_flight}


def writer(stop, track, attempt):
    n = (track.acked or 0) + 1
    while not stop.is_set():
        track.in_flight = n
        try:
            attempt(n)
        except Exception:
            return  # the server died under the call
        track.acked = n
        n += 1


def main():
    root = tempfile.mkdtemp(prefix="kavi-kill-")
    data = os.path.join(root, "data")
    settings = os.path.join(data, "com.tarnwick.writer")
    project = os.path.join(root, "book")
    rebuilt = os.path.join(root, "rebuilt")
    for d in (project, rebuilt):
        os.makedirs(d)
    env = dict(os.environ, XDG_DATA_HOME=data, HOME=root, NO_AT_BRIDGE="1")
    tracks = {k: Track() for k in ("settings", "store", "file", "upsert", "commit")}
    failures = []
    rng = random.Random(int(os.environ.get("KILL_SEED", "18")))

    def check(server, round_no):
        def fail(what):
            failures.append(f"round {round_no}: {what}")

        temps = [n for n in os.listdir(settings) if n.endswith(".tmp")] if os.path.isdir(settings) else []
        if temps:
            fail(f"temporary files left in the settings folder: {temps}")
        t = tracks["settings"]
        if t.acked is not None:
            try:
                with open(os.path.join(settings, "app-state.json")) as f:
                    doc = json.load(f)
                if doc.get("round") not in t.allowed():
                    fail(f"settings hold {doc.get('round')}, acknowledged {t.acked}")
            except (OSError, ValueError) as e:
                fail(f"settings document unreadable: {e}")
        t = tracks["store"]
        if t.acked is not None:
            try:
                with open(os.path.join(settings, "kill-store.json")) as f:
                    n = json.load(f).get("n")
                if n not in t.allowed():
                    fail(f"store holds {n}, acknowledged {t.acked}")
            except (OSError, ValueError) as e:
                fail(f"store file unreadable: {e}")
        t = tracks["file"]
        if t.acked is not None:
            with open(os.path.join(project, "chapter.md"), encoding="utf-8") as f:
                text = f.read()
            if text not in {f"第{v}稿\n" * 2000 for v in t.allowed() if v is not None}:
                fail(f"atomic file torn or old: {text[:20]!r}… acknowledged {t.acked}")
        t = tracks["upsert"]
        if t.acked is not None:
            count = server.call("vector_count_chunks", {"projectPath": project})
            if count not in t.allowed():
                fail(f"{count} chunk pages, acknowledged {t.acked}")
        t = tracks["commit"]
        if t.acked is not None:
            hits = server.call("vector_search_chunks", {"projectPath": rebuilt, "queryEmbedding": [0, 0], "topK": 50})
            gens = {int(h["page_id"][1:]) for h in hits}
            if len(hits) != 4 or len(gens) != 1 or not gens <= t.allowed():
                fail(f"rebuilt index shows generations {sorted(gens)} in {len(hits)} rows, acknowledged {t.acked}")

    def attempts(server):
        def settings_write(n):
            server.call("write_app_state_atomic", {"entries": dict(SUBSTANCE, round=n)})

        rid = server.call("plugin:store|load", {"path": "kill-store.json"})

        def store_write(n):
            server.call("plugin:store|set", {"rid": rid, "key": "n", "value": n})
            server.call("plugin:store|save", {"rid": rid})

        def file_write(n):
            server.call("write_file_atomic", {"path": os.path.join(project, "chapter.md"), "contents": f"第{n}稿\n" * 2000})

        def upsert(n):
            chunk = {"chunk_index": 0, "chunk_text": "正文", "heading_path": "", "embedding": [float(n), 1.0]}
            server.call("vector_upsert_chunks", {"projectPath": project, "pageId": f"p{n}", "chunks": [chunk]})

        def commit(n):
            server.call("vector_rebuild_begin", {"projectPath": rebuilt})
            chunks = [{"page_id": f"g{n}", "chunk_index": i, "chunk_text": "t", "heading_path": "",
                       "embedding": [float(i), 0.0]} for i in range(4)]
            server.call("vector_rebuild_append", {"projectPath": rebuilt, "chunks": chunks})
            server.call("vector_rebuild_commit", {"projectPath": rebuilt})

        return {"settings": settings_write, "store": store_write, "file": file_write, "upsert": upsert,
                "commit": commit}

    try:
        for round_no in range(ROUNDS):
            server = Server(env)
            check(server, round_no)
            stop = threading.Event()
            threads = [threading.Thread(target=writer, args=(stop, tracks[k], fn), daemon=True)
                       for k, fn in attempts(server).items()]
            for t in threads:
                t.start()
            time.sleep(rng.uniform(0.2, 1.0))
            server.kill()
            stop.set()
            for t in threads:
                t.join(timeout=30)
        server = Server(env)
        check(server, ROUNDS)
        server.kill()
    finally:
        shutil.rmtree(root, ignore_errors=True)

    acked = ", ".join(f"{k} {t.acked}" for k, t in tracks.items())
    if failures:
        print("kill loops FAILED:\n  " + "\n  ".join(failures))
        sys.exit(1)
    print(f"kill loops: {ROUNDS} rounds, nothing torn or lost (acknowledged writes: {acked})")


if __name__ == "__main__":
    main()
