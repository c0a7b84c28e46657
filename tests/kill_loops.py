#!/usr/bin/env python3
"""Writes through kavi-serve while it is killed with SIGKILL at random moments, round after round.

After every kill the next start must show, for each kind of write, the last acknowledged value or
the one in flight when the process died (never an older one, never a torn file), and the settings
folder must hold no temporary file. Kinds: the settings document (write_app_state_atomic), a store
file (plugin:store set + save), an atomic file write, chunk upserts and rebuild commits of the
vector index.

Then a second kavi-serve on the same settings folder must be refused (exit 1, in Chinese), and a
restore of 1,500 files is killed round after round: every restored file must hold one archive's
text or the other's whole, and after a clean start no temporary file of the restore may remain.

    python3 tests/kill_loops.py build/release/kavi-serve [rounds]
"""
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_process import Server as _Server  # noqa: E402

SERVE = sys.argv[1]
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 10
SUBSTANCE = {"llmConfig": {"provider": "fake", "apiKey": "sk-kill-loop"}}


def Server(env):
    return _Server(SERVE, env, timeout=20)


RESTORE_FILES = 1500


def restore_text(generation, i):
    return f"第{generation}代备份 第{i}章\n" * 40


def build_restore_archive(path, generation, target):
    manifest = {"backup_version": 2, "created_at": "2026-01-01T00:00:00+00:00", "app_version": "4.0.4",
                "contents": {"globalConfig": False, "uiPreferences": False, "credentials": False},
                "projects": [{"id": "n", "path": target, "name": "压力测试", "sections": ["content"]}]}
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("manifest.json", json.dumps(manifest, ensure_ascii=False))
        for i in range(RESTORE_FILES):
            z.writestr(f"projects/n/wiki/卷{i // 100}/第{i}章.md", restore_text(generation, i))


def own_temp(name):
    return bool(re.fullmatch(r"\..+\.\d{19}\.(tmp|backup\.tmp|export\.tmp)", name)) or ".restoring-" in name


def second_instance_refused(env, failures):
    first = Server(env)
    try:
        second = subprocess.run([SERVE], env=env, capture_output=True, text=True, timeout=20)
        if second.returncode != 1 or "澜笺AI写作已在运行" not in second.stderr:
            failures.append(f"a second kavi-serve on the same settings folder ran: {second.returncode} {second.stderr!r}")
        # The first one still answers and still holds its settings.
        first.call("write_app_state_atomic", {"entries": dict(SUBSTANCE, round=-1)})
    finally:
        first.kill()


def restore_loops(env, root, settings, rounds, rng, failures):
    target = os.path.join(root, "restored")
    archives = []
    for generation in (1, 2):
        path = os.path.join(root, f"backup-{generation}.zip")
        build_restore_archive(path, generation, target)
        archives.append(path)
    seen = set()  # generations found on disk: a loop that never restored anything proves nothing
    for round_no in range(rounds + 1):
        server = Server(env)
        leftovers = []
        for base, dirs, names in os.walk(target):
            leftovers += [os.path.join(base, n) for n in names + dirs if own_temp(n)]
        leftovers += [n for n in os.listdir(settings) if own_temp(n)]
        if leftovers:
            failures.append(f"restore round {round_no}: after a clean start temporary files remain: {leftovers[:5]}")
        torn = []
        if os.path.isdir(target):
            for i in range(RESTORE_FILES):
                path = os.path.join(target, "KZ", f"卷{i // 100}", f"第{i}章.md")
                if not os.path.exists(path):
                    continue
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                if text == restore_text(1, i):
                    seen.add(1)
                elif text == restore_text(2, i):
                    seen.add(2)
                else:
                    torn.append(f"第{i}章 ({len(text)} chars)")
        if torn:
            failures.append(f"restore round {round_no}: {len(torn)} files neither old nor new: {torn[:5]}")
        if round_no == rounds:
            server.kill()
            break
        params = {"zipPath": archives[round_no % 2], "strategy": "selective",
                  "projects": [{"id": "n", "targetPath": target}]}
        worker = threading.Thread(target=lambda: _call_quietly(server, "import_backup", {"params": params}), daemon=True)
        worker.start()
        time.sleep(rng.uniform(0.05, 1.5))
        server.kill()
        worker.join(timeout=30)
    if seen != {1, 2}:
        failures.append(f"restores reached disk for generations {sorted(seen)} only: the kills came too early to test")


def _call_quietly(server, name, args):
    try:
        server.call(name, args)
    except Exception:
        pass  # killed under the call: expected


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
        second_instance_refused(env, failures)
        restore_loops(env, root, settings, max(ROUNDS, 30), rng, failures)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    acked = ", ".join(f"{k} {t.acked}" for k, t in tracks.items())
    if failures:
        print("kill loops FAILED:\n  " + "\n  ".join(failures))
        sys.exit(1)
    print(f"kill loops: {ROUNDS} rounds, nothing torn or lost (acknowledged writes: {acked}); a second "
          f"instance refused; {max(ROUNDS, 30)} killed restores of {RESTORE_FILES} files, none torn, no temporary file left")


if __name__ == "__main__":
    main()
