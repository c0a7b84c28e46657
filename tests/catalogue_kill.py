#!/usr/bin/env python3
"""Kills kavi-serve with SIGKILL while it writes a project's persisted catalogue, round after round.

Each round opens a 3,000-chapter project (catalogue_snapshot), changes chapters through write_file
in bursts, and kills the server just as the catalogue cache is being rewritten after a burst. The
next start must answer exactly what a fresh scan of the folder gives (kavi-catalogue-dump): the
cache it finds is the old one, the new one, or is damaged and rebuilt, never trusted stale. The
rounds that left a temporary cache file behind show that a kill landed inside a write.

    python3 tests/catalogue_kill.py build/release/kavi-serve build/release/kavi-catalogue-dump [rounds]
"""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_process import Server as _Server  # noqa: E402


SERVE = sys.argv[1]
DUMP = sys.argv[2]
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 12
CHAPTERS = 3000


def Server(env):
    return _Server(SERVE, env, timeout=60)


def rows_by_path(answer):
    fields = answer["fields"]
    return {row[0]: dict(zip(fields, row)) for row in answer["rows"]}


def main():
    root = tempfile.mkdtemp(prefix="kavi-catalogue-kill-")
    project = os.path.join(root, "长篇")
    cache = os.path.join(root, "cache")
    env = dict(os.environ, HOME=os.path.join(root, "home"), XDG_DATA_HOME=os.path.join(root, "data"),
               XDG_CACHE_HOME=cache, XDG_CONFIG_HOME=os.path.join(root, "config"))
    os.makedirs(env["HOME"])
    chapters = os.path.join(project, "KZ", "chapters")
    os.makedirs(chapters)
    with open(os.path.join(project, "schema.md"), "w") as f:
        f.write("# schema\n")
    body = "正文" * 600
    for i in range(1, CHAPTERS + 1):
        with open(os.path.join(chapters, f"第{i}章.md"), "w") as f:
            f.write(f"---\nchapter_number: {i}\n---\n# 第{i}章\n{body}\n")
    catalogue_dir = os.path.join(cache, "com.tarnwick.writer", "catalogue")
    rng = random.Random(7)
    mid_write = 0
    seen_temps = set()
    try:
        for round_no in range(ROUNDS):
            server = Server(env)
            try:
                got = rows_by_path(server.call("catalogue_snapshot", {"projectPath": project}))
            except Exception as e:
                server.kill()
                raise SystemExit(f"round {round_no}: no snapshot after the kill: {e}")
            want = rows_by_path(json.loads(subprocess.run([DUMP, project], check=True, capture_output=True).stdout))
            if got != want:
                wrong = [p for p in set(got) | set(want) if got.get(p) != want.get(p)][:3]
                server.kill()
                raise SystemExit(f"round {round_no}: the catalogue after the kill differs from a fresh scan: {wrong}")
            # A burst of writes, then the kill when the cache write that follows it (500 ms after
            # the last change) is under way.
            n = rng.randint(5, 40)
            for k in range(n):
                i = rng.randint(1, CHAPTERS)
                server.call("write_file", {"path": os.path.join(project, "wiki", "chapters", f"第{i}章.md"),
                                           "contents": f"---\nchapter_number: {i}\n---\n# 第{i}章\n{body}{round_no}-{k}\n"})
            time.sleep(0.5 + rng.uniform(0.0, 0.06))
            server.kill()
            temps = {n for n in os.listdir(catalogue_dir) if n.endswith(".tmp")} if os.path.isdir(catalogue_dir) else set()
            if temps - seen_temps:
                mid_write += 1
            seen_temps |= temps
        server = Server(env)
        got = rows_by_path(server.call("catalogue_snapshot", {"projectPath": project}))
        server.kill()
        want = rows_by_path(json.loads(subprocess.run([DUMP, project], check=True, capture_output=True).stdout))
        if got != want:
            raise SystemExit("after the last kill the catalogue differs from a fresh scan")
        if os.path.isdir(os.path.join(project, ".kavi", "catalogue")):
            raise SystemExit("the catalogue was written into the project folder")
        print(f"catalogue_kill: {ROUNDS} rounds, {mid_write} killed inside a cache write, every start answered right")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
