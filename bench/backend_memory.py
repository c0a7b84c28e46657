#!/usr/bin/env python3
"""The back end's memory over a session on a novel of web-novel length, without a page.

A novel of 2,000 chapters and 10,000 knowledge pages is written to a temporary folder, kavi-serve
opens it (the catalogue and the chapter tree), and its resident memory is taken. Then the session:
60 listings of the whole tree (about 1.6 MB each), three passes of read_files over every page and
chapter in batches, and the catalogue again, several calls at a time as the page makes them. The
answers are not kept once sent, so the resident memory afterwards must be at most 1.5x the one
after opening. Absolute figures are printed with the ratio; everything written goes with the run.

    python3 bench/backend_memory.py build/release/kavi-serve
"""
import json
import os
import shutil
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from serve_process import Server  # noqa: E402

# A smoke run (KAVI_BENCH_SMOKE=1) only checks that the benchmark still runs end to end.
SMOKE = os.environ.get("KAVI_BENCH_SMOKE", "") not in ("", "0")
CHAPTERS = 100 if SMOKE else 2000
PAGES = 300 if SMOKE else 10_000
LISTINGS = 6 if SMOKE else 60
READ_PASSES = 1 if SMOKE else 3
BATCH = 100
AT_ONCE = 6
TARGET = 1.5
PARA = "雪落在长夜城的屋檐上，林渊推开门，看见了那盏灯。风从北边吹来，带着旧日的消息。"


def write_novel(project):
    kz = os.path.join(project, "KZ")
    chapters = os.path.join(kz, "chapters")
    os.makedirs(chapters)
    text = "\n".join("\u3000\u3000" + PARA for _ in range(2500 // len(PARA)))
    paths = []
    for n in range(1, CHAPTERS + 1):
        p = os.path.join(chapters, f"第{n}章.md")
        with open(p, "w", encoding="utf-8") as f:
            f.write(f'---\ntype: chapter\ntitle: "第{n}章"\nchapter_number: {n}\n---\n\n# 第{n}章\n\n{text}\n')
        paths.append(p)
    folders = ["entities", "concepts", "synthesis", "sources"]
    for folder in folders:
        os.makedirs(os.path.join(kz, folder))
    for i in range(1, PAGES + 1):
        a, b = (i * 7) % PAGES + 1, (i * 13) % PAGES + 1
        p = os.path.join(kz, folders[i % 4], f"条目{i}.md")
        with open(p, "w", encoding="utf-8") as f:
            f.write(f"---\ntype: entity\ntitle: 条目{i}\n---\n\n# 条目{i}\n\n见[[条目{a}]]与[[条目{b}]]。{PARA}\n")
        paths.append(p)
    return paths


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise SystemExit("no VmRSS for kavi-serve")


def settled_rss(pid):
    # Memory handed back after a large answer is given back shortly after, off the calls' path.
    time.sleep(1.5)
    return rss_mib(pid)


def main():
    serve = sys.argv[1] if len(sys.argv) > 1 else "build/release/kavi-serve"
    work = tempfile.mkdtemp(prefix="kavi-backend-memory-")
    server = None
    try:
        project = os.path.join(work, "长河")
        paths = write_novel(project)
        home = os.path.join(work, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"))
        server = Server(serve, env, timeout=120)
        pid = server.proc.pid
        started = rss_mib(pid)

        # Opening the novel: its catalogue and its chapter tree.
        server.call("catalogue_snapshot", {"projectPath": project})
        tree = json.dumps(server.call("list_directory", {"path": project}))
        opened = settled_rss(pid)

        t0 = time.monotonic()
        with ThreadPoolExecutor(AT_ONCE) as pool:
            listed = list(pool.map(lambda _: len(json.dumps(server.call("list_directory", {"path": project}))),
                                   range(LISTINGS)))
            after_listings = settled_rss(pid)
            batches = [paths[i:i + BATCH] for i in range(0, len(paths), BATCH)]
            for _ in range(READ_PASSES):
                answers = list(pool.map(
                    lambda b: server.call("read_files", {"projectPath": project, "paths": b}), batches))
                if any("text" not in entry for answer in answers for entry in answer):
                    raise SystemExit("a read_files answer lacked a text")
            list(pool.map(lambda _: server.call("catalogue_snapshot", {"projectPath": project}), range(AT_ONCE)))
        session_s = time.monotonic() - t0
        if any(n != len(tree) for n in listed):
            raise SystemExit("a listing differed from the first one")
        after = settled_rss(pid)

        ratio = after / opened
        print(f"kavi-serve RSS: started {started:.0f} MiB, after opening the novel {opened:.0f} MiB, "
              f"after {LISTINGS} listings of {len(tree) / 1e6:.1f} MB {after_listings:.0f} MiB, "
              f"after the whole session ({READ_PASSES} read_files passes over {len(paths)} files, {session_s:.1f} s) "
              f"{after:.0f} MiB")
        print(f"ratio after session / after opening: {ratio:.2f} (target <= {TARGET}) "
              f"{'ok' if ratio <= TARGET else 'MISSED'}")
        print(f"[figure] kavi-serve memory over a session = {ratio:.3f}× | peer: its resident memory after opening "
              f"the novel | target: <= {TARGET}", flush=True)
    finally:
        if server:
            server.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
